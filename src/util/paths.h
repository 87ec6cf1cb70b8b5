#pragma once
// Path helpers. The program keeps paths as UTF-8 text joined with the platform's
// separator ("\" on Windows), and converts only at the file-system edge.

#include <filesystem>
#include <string>

namespace orlo {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// a + separator + b; b alone when a is empty.
std::string joinPath(const std::string& a, const std::string& b);
// The folder of a path; "." for a path without a folder part (also the empty path).
std::string parentFolder(const std::string& path);
// A filesystem path from UTF-8 text (wide on Windows).
std::filesystem::path fsPath(const std::string& utf8);

}  // namespace orlo
