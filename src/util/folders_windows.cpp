/*
 * Creates a folder and its missing parents through std::filesystem.
 */
#include "util/folders.h"

#include <filesystem>
#include <system_error>

#include "util/paths.h"

namespace orlo {

std::string createFolders(const std::string& path, int) {
    if (path.empty()) return {};
    std::error_code ec;
    const auto p = fsPath(path);
    std::filesystem::create_directories(p, ec);
    // An error is dropped when the folder exists all the same.
    if (ec && !std::filesystem::is_directory(p)) return "mkdir " + path + ": " + ec.message();
    return {};
}

}  // namespace orlo
