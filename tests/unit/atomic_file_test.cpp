// Whole-file replacement: a write either lands completely or leaves the old file
// exactly as it was, and never leaves a temporary file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace orlo {
namespace {

using testing::fileExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// fixed list.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(folder))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The fault is set through a global switch that outlives the call. Resetting it in the destructor
// keeps it from reaching later writes, even when an assertion leaves the test early.
class FaultGuard {
public:
    explicit FaultGuard(AtomicWriteFault fault) { setAtomicWriteFaultForTesting(fault); }
    ~FaultGuard() { setAtomicWriteFaultForTesting(AtomicWriteFault::none); }
};

TEST(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    TempDir dir;
    const std::string path = dir.file("config.yaml");
    ASSERT_EQ(writeFileAtomically(path, "first", 0600), "");
    EXPECT_EQ(readFile(path), "first");

    // The size is 3145735 bytes, seven past a whole number of MiB, so a writer working in
    // power-of-two chunks has a short tail to handle.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats only every 251 bytes, a prime. A lost or repeated 4096-byte block would
    // shift it by 80 places (4096 % 251) and fail the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    ASSERT_EQ(writeFileAtomically(path, big, 0600), "");
    EXPECT_EQ(readFile(path), big);

    // Empty content is a valid write, not an error: the file must shrink from three MiB to nothing
    // and still exist, as the listing below confirms.
    ASSERT_EQ(writeFileAtomically(path, "", 0600), "");
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(AtomicFile, AFailureAtAnyStepLeavesTheOldFileWhole) {
    const AtomicWriteFault faults[] = {AtomicWriteFault::midWrite, AtomicWriteFault::flush,
                                       AtomicWriteFault::replace};
    for (AtomicWriteFault fault : faults) {
        // Adds the fault's number to any failure message, since all the faults share the same
        // lines.
        SCOPED_TRACE(static_cast<int>(fault));
        // A new folder for each fault, so a leftover from one round cannot be counted in the next.
        TempDir dir;
        const std::string path = dir.file("app_config.json");
        writeFile(path, "old content, complete");
        {
            // The guard covers just the write; the fault is already lifted when the folder is
            // inspected.
            FaultGuard guard(fault);
            EXPECT_NE(writeFileAtomically(path, std::string(64 * 1024, 'n'), 0600), "");
        }
        EXPECT_EQ(readFile(path), "old content, complete");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app_config.json"});

        // With no old file, a failure leaves no file at all.
        const std::string fresh = dir.file("fresh.json");
        {
            FaultGuard guard(fault);
            EXPECT_NE(writeFileAtomically(fresh, "new", 0600), "");
        }
        EXPECT_FALSE(fileExists(fresh));
        // The one name is the old file from the first half of the round; neither the fresh file
        // nor a temporary one may appear beside it.
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app_config.json"});
    }
}

TEST(AtomicFile, AReplaceRefusedByTheSystemCleansUp) {
    // The target is a folder with something in it: no system replaces that by a file.
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    std::filesystem::create_directories(fsPath(path));
    writeFile(joinPath(path, "keep"), "kept");

    // No fault is injected here, so this error comes from the real replace step, and the cleanup
    // after it is exercised as well.
    EXPECT_NE(writeFileAtomically(path, "new", 0600), "");
    EXPECT_EQ(readFile(joinPath(path, "keep")), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app_config.json"});
}

TEST(AtomicFile, AMissingFolderIsAnErrorAndNothingIsCreated) {
    TempDir dir;
    const std::string path = joinPath(dir.file("missing"), "app_config.json");
    EXPECT_NE(writeFileAtomically(path, "new", 0600), "");
    // An empty listing shows two things: the parent folder was not made on the caller's behalf,
    // and no temporary file ended up one level higher. Saving the app configuration, by contrast,
    // does create its folders.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(AtomicFile, ReplaceFileMovesOverAnExistingTarget) {
    TempDir dir;
    writeFile(dir.file("a"), "from a");
    writeFile(dir.file("b"), "old b");
    ASSERT_EQ(replaceFile(dir.file("a"), dir.file("b")), "");
    EXPECT_EQ(readFile(dir.file("b")), "from a");
    EXPECT_FALSE(fileExists(dir.file("a")));
    // The first call moved "a" away, so repeating it must fail, and must do so without disturbing
    // the target.
    EXPECT_NE(replaceFile(dir.file("a"), dir.file("b")), "");  // the source is gone
    EXPECT_EQ(readFile(dir.file("b")), "from a");
}

}  // namespace
}  // namespace orlo
