// The watcher's run, in this process, watching the stand-in program: what its command
// line must name, and what it does once the program has ended. (The watcher started by
// the program itself, and what it does to the proxy, is in the Wine scenarios.)

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/program_watcher_windows.h"
#include "platform/windows/text_windows.h"
#include "support/temp_dir.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using namespace std::chrono_literals;

// The stand-in program, running until released (status 0) or killed (status 1).
class Watched {
public:
    Watched() {
        exe_ = widen(dir_.file("watched.exe"));
        CopyFileW(standinPath().c_str(), exe_.c_str(), FALSE);
        orlo::testing::writeFile(narrow(exe_) + ".hold", "");
        std::wstring line = L"\"" + exe_ + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(exe_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            pid_ = pi.dwProcessId;
            CloseHandle(pi.hThread);
        }
    }
    ~Watched() {
        kill();
        if (process_) CloseHandle(process_);
    }
    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    // A handle of its own for the watcher, which closes it.
    std::string handleForWatcher() const {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &copy,
                        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
        return std::to_string(reinterpret_cast<std::uintptr_t>(copy));
    }
    void release() {
        std::filesystem::remove(exe_ + L".hold");
        WaitForSingleObject(process_, 20000);
    }
    // Ended once it is up (its record written, its window shown). Under Wine its first
    // window starts the desktop process (explorer.exe) when none runs, created
    // suspended and resumed only after the creation returns: ended in between, that
    // process stays suspended for good, holding the test run's output stream (which
    // every Wine process inherits) open.
    void kill() {
        if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            waitUntil([&] { return GetFileAttributesW((exe_ + L".args").c_str()) != INVALID_FILE_ATTRIBUTES; }, 20s);
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
        }
    }

private:
    orlo::testing::TempDir dir_;
    std::wstring exe_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

TEST(WatchTarget, IsExactlyTheProgramsIdAndAHandleOfThatProcess) {
    Watched program;
    ASSERT_TRUE(program.started());
    const std::string pid = std::to_string(program.pid());
    const std::string handle = program.handleForWatcher();
    const std::string self = std::to_string(GetCurrentProcessId());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool valid;
    };
    const Case cases[] = {
        {"pid_and_handle", {"--watch", pid, handle}, true},
        {"another_processes_id", {"--watch", self, handle}, false},
        {"no_handle", {"--watch", pid}, false},
        {"handle_zero", {"--watch", pid, "0"}, false},
        {"not_decimal", {"--watch", pid, "0x" + handle}, false},
        {"trailing_text", {"--watch", pid + "x", handle}, false},
        {"more_arguments", {"--watch", pid, handle, "--auto-connect"}, false},
        {"switch_later", {"--auto-connect", "--watch", pid, handle}, false},
    };
    for (const Case& c : cases) {
        const auto target = watchTarget(c.args);
        EXPECT_EQ(target.has_value(), c.valid) << c.name;
        if (target) {
            EXPECT_EQ(target->processId, program.pid()) << c.name;
        }
    }
    EXPECT_TRUE(isWatchRun({"--watch"}));
    EXPECT_FALSE(isWatchRun({"--auto-connect", "--watch"}));
    EXPECT_FALSE(isWatchRun({}));
}

struct DecisionCase {
    const char* name;
    bool orderly;     // the program ends with status 0, else it is killed
    bool netPresent;  // the log-on value is still there
    bool cleansUp;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class WatcherDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(WatcherDecision, WaitsForTheProgramToEndThenCleansUpUnlessItHandedTheProxyBack) {
    const DecisionCase& c = GetParam();
    Watched program;
    ASSERT_TRUE(program.started());
    const std::vector<std::string> args{"--watch", std::to_string(program.pid()), program.handleForWatcher()};
    std::atomic<int> cleanUps{0};
    std::atomic<bool> done{false};
    int status = -1;
    std::thread watcher([&] {
        status = runWatcher(args, [&] { return ++cleanUps, true; }, [&] { return c.netPresent; });
        done = true;
    });
    // Bounded from below only: a watcher that does not wait returns at once.
    EXPECT_FALSE(waitUntil([&] { return done.load(); }, 300ms)) << "the watcher did not wait for the program";
    EXPECT_EQ(cleanUps.load(), 0);
    if (c.orderly) program.release();
    else program.kill();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 10s)) << "the watcher did not see the program end";
    watcher.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cleanUps.load(), c.cleansUp ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, WatcherDecision,
                         ::testing::Values(DecisionCase{"orderly_handed_back", true, false, false},
                                           DecisionCase{"orderly_net_left", true, true, true},
                                           DecisionCase{"killed_net_left", false, true, true},
                                           // Killed mid-connect: nothing of the proxy
                                           // is ours yet, but a core may run.
                                           DecisionCase{"killed_handed_back", false, false, true}),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(WatcherRun, WithoutAProgramToWatchEndsAtOnceTouchingNothing) {
    int cleanUps = 0;
    EXPECT_EQ(runWatcher({"--watch", "12", "34"}, [&] { return ++cleanUps, true; }, [] { return true; }), 2);
    EXPECT_EQ(cleanUps, 0);
}

}  // namespace
}  // namespace orlo::win
