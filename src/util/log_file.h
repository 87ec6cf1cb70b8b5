#pragma once
// What the log needs of the operating system, one twin file per platform
// (log_file_posix.cpp, log_file_windows.cpp): a file mapped into memory, shared with
// every other process that maps it, the local time and the calling thread's id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/log_ring.h"

namespace orlo::log {

class MappedFile {
public:
    // Opens or creates `path`, gives it exactly `size` bytes (a new file, or one of
    // another size, is zero-filled), and maps it for reading and writing. Null with the
    // reason in `error` on failure.
    static std::unique_ptr<MappedFile> open(const std::string& path, std::size_t size, std::string& error);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    MappedFile() = default;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::intptr_t file_ = -1;     // file descriptor, or HANDLE
    std::intptr_t mapping_ = -1;  // Windows: the section's HANDLE
};

// The local time now (no heap, no lock on Windows).
LogTime localTimeNow() noexcept;
// The calling thread's id as the system numbers it (what a debugger shows).
std::uint64_t currentThreadId() noexcept;

}  // namespace orlo::log
