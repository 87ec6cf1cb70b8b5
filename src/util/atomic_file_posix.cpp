// POSIX steps of the atomic write: open(O_EXCL), write, fsync, rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"
#include "util/atomic_file_os.h"

namespace orlo {

namespace {

std::string failure(const std::string& operation, const std::string& path, int error) {
    return operation + " " + path + ": " + std::strerror(error);
}

}  // namespace

namespace detail {

NewFile::~NewFile() { (void)close(); }

std::string NewFile::create(const std::string& path, int mode, bool& alreadyExists) {
    // O_EXCL makes the check for an existing name and the creation one step, so two writers cannot
    // both get the file. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    alreadyExists = (fd < 0 && errno == EEXIST);
    if (fd < 0) return failure("open", path, errno);
    handle_ = fd;
    path_ = path;
    return {};
}

std::string NewFile::write(std::string_view bytes) {
    const int fd = static_cast<int>(handle_);
    // write() may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
    // other 6.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("write", path_, errno);
        // A return of 0 sets no errno, so EIO is given instead; carrying on could loop forever.
        if (n == 0) return failure("write", path_, EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string NewFile::flush() {
    if (::fsync(static_cast<int>(handle_)) != 0) return failure("fsync", path_, errno);
    return {};
}

std::string NewFile::close() {
    // Lets the destructor run after an explicit close() without closing twice.
    if (handle_ < 0) return {};
    const int fd = static_cast<int>(handle_);
    // Cleared before the call, because the descriptor's number may be reused by another thread as
    // soon as it is closed.
    handle_ = -1;
    // After close() fails the descriptor is gone all the same; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return failure("close", path_, errno);
    return {};
}

std::string removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return failure("remove", path, errno);
    return {};
}

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace detail

std::string replaceFile(const std::string& source, const std::string& target) {
    // rename() works only within one file system, which holds for a temporary beside its target.
    if (::rename(source.c_str(), target.c_str()) != 0) return failure("rename " + source + " to", target, errno);
    return {};
}

}  // namespace orlo
