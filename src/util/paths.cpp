/*
 * Joins and splits paths purely as text, without asking the file system.
 */
#include "util/paths.h"

namespace orlo {

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == kPathSeparator) return a + b;
    return a + kPathSeparator + b;
}

std::string parentFolder(const std::string& path) {
#ifdef _WIN32
    const auto pos = path.find_last_of("\\/");
#else
    const auto pos = path.find_last_of('/');
#endif
    if (pos == std::string::npos) return ".";
    // Keeps the root: "/etc" gives "/", not an empty string.
    if (pos == 0) return path.substr(0, 1);
    return path.substr(0, pos);
}

std::filesystem::path fsPath(const std::string& utf8) {
    // char8_t input makes the library decode UTF-8 whatever the native narrow encoding.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace orlo
