#pragma once
// UTF-8 <-> UTF-16 at the Windows API edge.

#include <string>

namespace orlo::win {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace orlo::win
