#include "util/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/paths.h"

namespace orlo {

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string createFolders(const std::string& path, int mode) {
    if (path.empty() || isFolder(path)) return {};
    // mkdir(2) takes the mode itself, so every folder this creates gets exactly it;
    // std::filesystem::create_directories would use 0777.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string parent = parentFolder(trimmed);
    if (parent != trimmed && parent != ".") {
        if (auto error = createFolders(parent, mode); !error.empty()) return error;
    }
    if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        if (isFolder(trimmed)) return {};  // made meanwhile by someone else
        return "mkdir " + trimmed + ": " + std::strerror(error);
    }
    return {};
}

}  // namespace orlo
