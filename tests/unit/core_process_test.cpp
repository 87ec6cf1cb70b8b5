// Hidden child processes for real: the stand-in core started with both output
// streams in its log, waited for from several threads, terminated, and killed by
// its image name. Portable: the same tests run natively and under Wine.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "models/app_config.h"
#include "models/mihomo_yaml.h"
#include "platform/process.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::testcorePath;
using testing::writeFile;

#ifdef _WIN32
constexpr char kExeSuffix[] = ".exe";
#else
constexpr char kExeSuffix[] = "";
#endif

class CoreProcess : public ::testing::Test {
protected:
    // A home folder with a document the stand-in core accepts and knobs for it.
    std::string prepareHome(const std::string& home, const std::string& knobs) {
        std::filesystem::create_directories(fsPath(home));
        const std::string document = joinPath(home, "config.yaml");
        writeFile(document, BuildMihomoYAML(DefaultAppConfig(), ""));
        writeFile(joinPath(home, "testcore.json"), knobs);
        return document;
    }
    ProcessSpec coreSpec(const std::string& home, const std::string& document, const std::string& log) {
        return ProcessSpec{testcorePath(), {"-d", home, "-f", document}, log};
    }
    // Waits until the stand-in core started with `log` has said hello: it runs its own
    // program by then (a child seen before its exec still runs the test's image).
    static bool started(const std::string& log) {
        return testing::waitUntil([&] {
            return testing::fileExists(log) && readFile(log).find("testcore: starting") != std::string::npos;
        }, 20s);
    }
    // Runs `process` to its end no matter what the test did, so no child outlives it.
    static void finish(ChildProcess& process) {
        process.terminate();
        process.wait();
    }

    TempDir dir;
};

TEST_F(CoreProcess, BothOutputStreamsGoToTheFreshlyTruncatedLog) {
    const std::string log = dir.file("core.log");
    writeFile(log, "output of an earlier start\n");
    // No document: the core says hello on stdout and fails on stderr.
    std::string error;
    auto process = startHiddenProcess(coreSpec(dir.path(), dir.file("missing.yaml"), log), error);
    ASSERT_TRUE(process) << error;
    ASSERT_TRUE(process->waitFor(20s));
    const std::string text = readFile(log);
    EXPECT_NE(text.find("testcore: starting"), std::string::npos) << text;
    EXPECT_NE(text.find("testcore: Parse config error"), std::string::npos) << text;
    EXPECT_EQ(text.find("earlier start"), std::string::npos) << text;
}

TEST_F(CoreProcess, ArgumentsWithSpacesArriveWhole) {
    // The core writes "controller.port" into its -d folder once it listens.
    const std::string home = joinPath(dir.path(), "data folder with spaces");
    const std::string document = prepareHome(home, R"({"port":0})");
    std::string error;
    auto process = startHiddenProcess(coreSpec(home, document, dir.file("core log.txt")), error);
    ASSERT_TRUE(process) << error;
    const bool listening = testing::waitUntil([&] { return testing::fileExists(joinPath(home, "controller.port")); });
    finish(*process);
    EXPECT_TRUE(listening) << readFile(dir.file("core log.txt"));
}

TEST_F(CoreProcess, ALogThatCannotBeOpenedDiscardsTheOutput) {
    std::string error;
    auto process = startHiddenProcess(
        coreSpec(dir.path(), dir.file("missing.yaml"), joinPath(dir.file("no such folder"), "core.log")), error);
    ASSERT_TRUE(process) << error;
    EXPECT_TRUE(process->waitFor(20s));
    EXPECT_FALSE(testing::fileExists(dir.file("no such folder")));
}

TEST_F(CoreProcess, AMissingProgramIsReportedWithTheSystemsText) {
    std::string error;
    auto process =
        startHiddenProcess(ProcessSpec{dir.file(std::string("absent") + kExeSuffix), {}, dir.file("core.log")}, error);
    EXPECT_FALSE(process);
    EXPECT_FALSE(error.empty());
}

TEST_F(CoreProcess, SeveralThreadsWaitAndTerminateEndsThemAll) {
    const std::string document = prepareHome(dir.path(), R"({"neverReady":true})");
    std::string error;
    auto process = startHiddenProcess(coreSpec(dir.path(), document, dir.file("core.log")), error);
    ASSERT_TRUE(process) << error;
    // Ended only once it runs its own code. Under Wine a console program started
    // without a window creates its console host (conhost.exe) itself while it starts
    // up, suspended, and resumes it only once the creation has returned: a terminate
    // in between leaves that host suspended for good, and with it the test run's
    // output stream, which every Wine process inherits, open (ctest then waits for
    // the end of that stream until its time-out).
    EXPECT_TRUE(started(dir.file("core.log")));
    // Bounded waits for what must not happen: a core that is never ready runs on.
    EXPECT_FALSE(process->waitFor(100ms));

    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
        process->wait();
        ++returned;
    });
    EXPECT_FALSE(testing::waitUntil([&] { return returned > 0; }, 100ms)) << "a wait returned before the end";
    process->terminate();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(returned, 3);
    EXPECT_TRUE(process->waitFor(0ms));
    process->terminate();  // harmless once it has ended
    process->wait();
}

#ifdef _WIN32
// The running processes of this image name, with their parents' ids.
std::vector<std::pair<unsigned long, unsigned long>> processesNamed(const std::string& image) {
    std::vector<std::pair<unsigned long, unsigned long>> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const std::wstring wanted(image.begin(), image.end());  // ASCII names only
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, wanted.c_str()) == 0) found.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    CloseHandle(snapshot);
    return found;
}

// A quick reconnect: the kill of leftover cores (before a core starts, after one
// stopped, at start-up) runs while this process has just started a new core. Only the
// cores this process did not start go; its own child stays.
TEST_F(CoreProcess, KillByImageNameEndsTheCoresOfOthersAndSparesTheOnesThisProcessStarted) {
    // A name of our own, so no other test's or user's process can match it.
    std::random_device random;
    const std::string name = "orlok" + std::to_string(100000 + random() % 900000) + kExeSuffix;
    const std::string program = dir.file(name);
    std::filesystem::copy_file(fsPath(testcorePath()), fsPath(program));
    const std::string document = prepareHome(dir.path(), R"({"neverReady":true})");

    std::string error;
    auto ours = startHiddenProcess(ProcessSpec{program, {"-d", dir.path(), "-f", document}, dir.file("1.log")}, error);
    ASSERT_TRUE(ours) << error;
    // Cores this process did not start: the children of a shell (a run before this
    // one, or another program, stands for them).
    const std::string shell = std::string(std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "C:\\windows") +
                              "\\system32\\cmd.exe";
    auto theirs = startHiddenProcess(ProcessSpec{shell, {"/c", program, "-d", dir.path(), "-f", document}, dir.file("2.log")}, error);
    ASSERT_TRUE(theirs) << error;
    auto other = startHiddenProcess(coreSpec(dir.path(), document, dir.file("3.log")), error);  // another image name
    ASSERT_TRUE(other) << error;
    EXPECT_TRUE(started(dir.file("1.log")) && started(dir.file("2.log")) && started(dir.file("3.log")));

    killProcessesByImageName(name);
    EXPECT_TRUE(theirs->waitFor(10s)) << "the shell's core was not ended";  // the shell ends with it
    // Bounded waits for what must not happen.
    EXPECT_FALSE(ours->waitFor(200ms)) << "the core this process started was ended";
    EXPECT_FALSE(other->waitFor(200ms));
    finish(*ours);
    finish(*theirs);
    finish(*other);
    // Nothing of that name left: a second kill finds nothing and still returns.
    killProcessesByImageName(name);
}

// After fast user switching another user's core runs in their session: the kill of
// leftovers ends only cores of this process's session, and none whose session cannot
// be told. (Wine runs every process in one session: the sessions are the test's.)
TEST_F(CoreProcess, KillByImageNameSparesTheCoresOfOtherSessions) {
    std::random_device random;
    const std::string name = "orlos" + std::to_string(100000 + random() % 900000) + kExeSuffix;
    const std::string program = dir.file(name);
    std::filesystem::copy_file(fsPath(testcorePath()), fsPath(program));
    const std::string document = prepareHome(dir.path(), R"({"neverReady":true})");
    const std::string shell = std::string(std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "C:\\windows") +
                              "\\system32\\cmd.exe";
    // Three cores this process did not start (each a shell's child): in another
    // session, in a session that cannot be told, in ours.
    const char* kinds[] = {"another session", "unknown session", "this session"};
    std::vector<std::unique_ptr<ChildProcess>> shells;
    std::string error;
    for (int i = 0; i < 3; ++i) {
        const std::string log = dir.file(std::to_string(i) + ".log");
        shells.push_back(startHiddenProcess(ProcessSpec{shell, {"/c", program, "-d", dir.path(), "-f", document}, log}, error));
        ASSERT_TRUE(shells.back()) << error;
        ASSERT_TRUE(started(log)) << kinds[i];
    }
    // Which shell started each core (by its parent's id).
    std::map<unsigned long, int> coreOfShell;
    for (const auto& [id, parent] : processesNamed(name))
        for (int i = 0; i < 3; ++i)
            if (parent == static_cast<unsigned long>(shells[i]->id())) coreOfShell[id] = i;
    ASSERT_EQ(coreOfShell.size(), 3u);
    const unsigned long ours = 7;
    const auto sessionOf = [&](unsigned long id) -> std::optional<unsigned long> {
        const auto it = coreOfShell.find(id);
        if (it == coreOfShell.end()) return ours;  // this process, and any other
        if (it->second == 0) return ours + 1;
        if (it->second == 1) return std::nullopt;
        return ours;
    };

    EXPECT_EQ(killProcessesByImageName(name, sessionOf), 1);
    EXPECT_TRUE(shells[2]->waitFor(10s)) << "the core of this session was not ended";
    EXPECT_FALSE(shells[0]->waitFor(200ms)) << "another session's core was ended";
    EXPECT_FALSE(shells[1]->waitFor(200ms)) << "a core whose session cannot be told was ended";
    // Nothing is ended when this process's own session cannot be told.
    EXPECT_EQ(killProcessesByImageName(name, [](unsigned long) { return std::optional<unsigned long>(); }), 0);
    EXPECT_FALSE(shells[0]->waitFor(0ms));
    for (auto& s : shells) finish(*s);
    killProcessesByImageName(name);
}
#else
TEST_F(CoreProcess, KillOfAnExecutableEndsTheOthersProcessesOfThatFileAndSparesThisProcesssOwn) {
    // Two folders, each with its own "brevane-core": only the one named is ours.
    const std::string ours = joinPath(dir.path(), "ours");
    const std::string theirs = joinPath(dir.path(), "theirs");
    std::filesystem::create_directories(fsPath(ours));
    std::filesystem::create_directories(fsPath(theirs));
    const std::string program = joinPath(ours, "brevane-core");
    std::filesystem::copy_file(fsPath(testcorePath()), fsPath(program));
    std::filesystem::copy_file(fsPath(testcorePath()), fsPath(joinPath(theirs, "brevane-core")));
    const std::string document = prepareHome(dir.path(), R"({"neverReady":true})");

    const auto start = [&](const std::string& path, const std::string& log) {
        std::string error;
        auto process = startHiddenProcess(ProcessSpec{path, {"-d", dir.path(), "-f", document}, dir.file(log)}, error);
        EXPECT_TRUE(process) << error;
        return process;
    };
    // The core a quick reconnect has just started: this process's own child, which the
    // kill of leftover cores spares.
    auto first = start(program, "1.log");
    // Cores this process did not start: the children of shells (a run before this
    // one stands for them); "; true" keeps each shell from replacing itself.
    const auto viaShell = [&](const std::string& log) {
        std::string error;
        auto process = startHiddenProcess(
            ProcessSpec{"/bin/sh", {"-c", "\"$0\" \"$@\"; true", program, "-d", dir.path(), "-f", document},
                        dir.file(log)},
            error);
        EXPECT_TRUE(process) << error;
        return process;
    };
    auto second = viaShell("2.log");
    auto fourth = viaShell("4.log");
    auto sameName = start(joinPath(theirs, "brevane-core"), "3.log");
    ASSERT_TRUE(first && second && fourth && sameName);
    EXPECT_TRUE(started(dir.file("1.log")) && started(dir.file("2.log")) && started(dir.file("3.log")) &&
                started(dir.file("4.log")));

    killProcessesOfExecutable(program);
    EXPECT_TRUE(second->waitFor(10s));  // each shell ends with its core
    EXPECT_TRUE(fourth->waitFor(10s));
    // Bounded waits for what must not happen.
    EXPECT_FALSE(first->waitFor(200ms)) << "the core this process started was ended";
    EXPECT_FALSE(sameName->waitFor(200ms));
    finish(*first);
    finish(*second);
    finish(*fourth);
    finish(*sameName);
    // Nothing left, or no such file at all: the kill finds nothing and still returns.
    killProcessesOfExecutable(program);
    killProcessesOfExecutable(joinPath(dir.path(), "absent"));
}
#endif

}  // namespace
}  // namespace orlo
