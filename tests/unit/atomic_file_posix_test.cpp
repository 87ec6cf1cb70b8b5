// POSIX-only parts of file saving: permissions, and a write the kernel refuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "models/app_config.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace orlo {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

unsigned permissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file-type bits, so a regular file saved as 0600 compares equal to 0600
    // and not 0100600; setuid, setgid and sticky stay in and would show up as a mismatch.
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is pinned for each test and put back afterwards;
// otherwise the expected modes would depend on the shell that started the run.
class Umask022 : public ::testing::Test {
protected:
    Umask022() : saved_(::umask(022)) {}
    ~Umask022() override { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST_F(Umask022, SaveCreatesFolders0755AndTheFile0600) {
    TempDir dir;
    const std::string folder = joinPath(dir.file("Roaming"), "OrloVPN");
    const std::string path = joinPath(folder, "app_config.json");
    ASSERT_EQ(SaveAppConfig(path, DefaultAppConfig()), "");
    // Under umask 022 a folder requested with 0777 ends up as 0755, while 0600 has no bits in
    // common with the mask and comes through unchanged.
    EXPECT_EQ(permissionsOf(dir.file("Roaming")), 0755u);
    EXPECT_EQ(permissionsOf(folder), 0755u);
    EXPECT_EQ(permissionsOf(path), 0600u);
}

TEST_F(Umask022, AReplacedFileTakesTheNewMode) {
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    writeFile(path, "old");
    ::chmod(path.c_str(), 0644);
    // The old file is 0644 at this point, so a result of 0600 can only come from the mode passed
    // in, not from the file being replaced.
    ASSERT_EQ(writeFileAtomically(path, "new", 0600), "");
    EXPECT_EQ(permissionsOf(path), 0600u);
}

// Limits the size of files this process may write, and ignores the signal the
// kernel would otherwise send, for the lifetime of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, which is what lets the
        // destructor raise the soft one again without privileges.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        // The default action of SIGXFSZ ends the process; with the signal ignored, the oversized
        // write fails with an error code that can be reported.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST(AtomicFilePosix, AWriteTheSystemCutsShortLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    const std::string old(10000, 'o');
    writeFile(path, old);
    std::string error;
    {
        // The old 10000 bytes were written before the limit, and the new 20000 cannot fit in 4096.
        // The inner scope lifts the limit before the checks run.
        FileSizeLimit limit(4096);
        error = writeFileAtomically(path, std::string(20000, 'n'), 0600);
    }
    EXPECT_NE(error, "");
    EXPECT_EQ(readFile(path), old);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The one entry is the old file; a temporary file left behind would make it two.
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace orlo
