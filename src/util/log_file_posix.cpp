/*
 * Backs the log with one file mapped into memory through POSIX calls. open goes through
 * descriptor, size and mapping in that order; a stage that fails reports the system's error text
 * and closes the descriptor, if there is one. Only a complete mapping becomes an object, and its
 * destructor then releases both mapping and descriptor.
 */
#include "util/log_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace orlo::log {

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::size_t size, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // A file that already has the right size is not truncated, so its earlier lines survive a
    // restart.
    if (fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) != size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        // Built before close, which could overwrite errno.
        error = "size " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // MAP_SHARED carries writes to the file and to other processes; a private mapping would keep
    // them here.
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        error = "mmap " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<MappedFile> file(new MappedFile);
    file->data_ = static_cast<unsigned char*>(data);
    file->size_ = size;
    file->file_ = fd;
    return file;
}

MappedFile::~MappedFile() {
    if (data_) munmap(data_, size_);
    if (file_ >= 0) ::close(static_cast<int>(file_));
}

LogTime localTimeNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
    return LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

std::uint64_t currentThreadId() noexcept {
    // Asked once per thread: gettid is a system call, and on some machines (a
    // sandboxed one measured about 1 us) it cost as much as the rest of a line.
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(gettid());
    return id;
}

}  // namespace orlo::log
