#pragma once
// The operating-system steps behind writeFileAtomically, one twin file per platform
// (atomic_file_posix.cpp, atomic_file_windows.cpp). Every function returns an empty
// string on success, else a description naming the operation and the path.

#include <cstdint>
#include <string>
#include <string_view>

namespace orlo::detail {

// A file this process has just created, open for writing; closed on destruction.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates `path`, failing when anything already has that name (then
    // `alreadyExists` is set). `mode` is the POSIX permission; Windows ignores it.
    std::string create(const std::string& path, int mode, bool& alreadyExists);
    std::string write(std::string_view bytes);
    // Pushes the data through the operating system's cache to the disk.
    std::string flush();
    std::string close();

private:
    std::intptr_t handle_ = -1;  // file descriptor, or HANDLE; -1 when none
    std::string path_;
};

std::string removeFile(const std::string& path);
// Best effort: makes a completed rename in `folder` survive a power loss. Windows
// needs nothing here (the move is write-through).
void syncFolder(const std::string& folder);

}  // namespace orlo::detail
