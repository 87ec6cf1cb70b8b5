#pragma once
// Tables taken from the Unicode Character Database. The definitions are generated
// by scripts/gen_unicode_tables.py into unicode_tables.cpp; read them through
// models/unicode_text.h.

#include <cstddef>

namespace orlo::unicode::tables {

// An inclusive range of code points. Range tables are sorted and do not overlap.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// One simple case mapping. Mapping tables are sorted by `from`.
struct CaseMapping {
    char32_t from;
    char32_t to;
};

extern const CodeRange kWhiteSpace[];
extern const std::size_t kWhiteSpaceCount;
extern const CodeRange kPrintable[];
extern const std::size_t kPrintableCount;
extern const CodeRange kControlOrSeparator[];
extern const std::size_t kControlOrSeparatorCount;
extern const CaseMapping kLowerCase[];
extern const std::size_t kLowerCaseCount;

}  // namespace orlo::unicode::tables
