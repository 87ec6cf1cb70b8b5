#pragma once
// UTF-8 <-> UTF-16 for the Windows API: the program keeps text as UTF-8 and converts
// at each call that takes or gives wide strings. Used by the Windows side of util
// (the atomic file writer) and by the Windows platform layer.

#include <string>

namespace orlo {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace orlo
