#pragma once
// The log's ring, as laid out in its file and in memory: a header of one line's size,
// then a fixed number of fixed-size lines.
//
//   header: "ORLOLOG1", the line size (u32), the line count (u32), the index of the
//           next line to write (u64, changed only by one atomic add), then a comment
//           for a reader of the raw file, padded with spaces to the line size;
//   line:   "yyyy-mm-dd hh:mm:ss.mmm LEVEL thread text", padded with spaces, "\n".
//
// A writer claims line index % count with one atomic add and fills it; the index is in
// the mapped file, so the processes that map one file share it. The lines are text, so
// the raw file reads in any editor (in ring order); readText puts them in time order.
// Nothing here allocates while writing, so a dying process can still write a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/log.h"

namespace orlo::log {

inline constexpr std::size_t kLineBytes = 512;
inline constexpr std::size_t kLineCount = 4096;
// The whole file: 2 MiB of lines and the header.
inline constexpr std::size_t kRingBytes = kLineBytes * (kLineCount + 1);

struct LogTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Whether `ring` (of `size` bytes) holds a ring of ours that fits in it.
bool ringValid(const unsigned char* ring, std::size_t size) noexcept;
// Makes `ring` an empty ring with as many lines as fit into `size` bytes (at least one).
void ringInit(unsigned char* ring, std::size_t size) noexcept;
// Formats one line into the next slot of a valid ring. No heap, no lock.
void ringWrite(unsigned char* ring, Level level, const LogTime& time, std::uint64_t thread,
               std::string_view text) noexcept;
// The lines of a valid ring, oldest first, padding removed, each ending in "\n"; empty
// for anything else.
std::string ringText(const unsigned char* ring, std::size_t size);

}  // namespace orlo::log
