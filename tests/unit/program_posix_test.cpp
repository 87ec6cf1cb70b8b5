// The native program as a whole: it prints its page URL, keeps one instance per
// data folder, shuts down in order with status 0 on a signal, and says why and ends
// with a non-zero status when it cannot serve its page.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace orlo {
namespace {

std::string programPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orlo-vpn").string();
}

// The program with AppData pointing at a folder of the test's own and no display.
// Both output streams go to one pipe. With `denyBind`, the program runs under a
// seccomp filter that makes every bind() fail (tests/support/deny_bind.py), so its
// local control server cannot open a listener.
class RunningProgram {
public:
    explicit RunningProgram(const std::string& appData, std::vector<std::string> args = {}, bool denyBind = false) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> env = {"AppData=" + appData, "HOME=" + appData, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> command;
        if (denyBind) command = {"/usr/bin/python3", ORLO_TEST_SUPPORT_DIR "/deny_bind.py"};
        command.push_back(programPath());
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~RunningProgram() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Everything printed so far, once `needle` appears, the output ends, or the
    // time is up.
    std::string readUntil(const std::string& needle, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < end && output_.find(needle) == std::string::npos) {
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
            else if (n == 0) ended_ = true;  // every writer has closed its end
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return output_;
    }

    // Everything the program printed, once it has closed its output (it has ended);
    // nullopt when that does not happen within `limit`.
    std::optional<std::string> readToEnd(std::chrono::seconds limit) {
        readUntil(std::string(1, '\0'), limit);  // a needle the program never prints
        if (!ended_) return std::nullopt;
        return output_;
    }

    // The exit status, or -1 when the program did not exit normally in time.
    int waitExit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    bool ended_ = false;
    std::string output_;
};

TEST(NativeProgram, PrintsThePageUrlAndExitsWithZeroOnInterrupt) {
    testing::TempDir appData;
    RunningProgram program(appData.path());
    ASSERT_GT(program.pid(), 0);
    const std::string out = program.readUntil("?token=", std::chrono::seconds(20));
    EXPECT_NE(out.find("Orlo VPN: http://127.0.0.1:"), std::string::npos) << out;
    kill(program.pid(), SIGINT);
    EXPECT_EQ(program.waitExit(std::chrono::seconds(20)), 0);
}

TEST(NativeProgram, ASecondInstanceForTheSameDataFolderEndsAtOnceWithZero) {
    testing::TempDir appData;
    RunningProgram first(appData.path());
    first.readUntil("?token=", std::chrono::seconds(20));

    RunningProgram second(appData.path(), {"--auto-connect"});
    EXPECT_EQ(second.waitExit(std::chrono::seconds(20)), 0);
    // It has ended: its whole output is there to read, and it served no page.
    const auto secondOut = second.readToEnd(std::chrono::seconds(20));
    ASSERT_TRUE(secondOut);
    EXPECT_EQ(secondOut->find("http://"), std::string::npos) << *secondOut;

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.waitExit(std::chrono::seconds(20)), 0);
}

TEST(NativeProgram, ALocalServerThatCannotStartIsReportedAndEndsWithNonZero) {
    testing::TempDir appData;
    RunningProgram program(appData.path(), {}, /*denyBind=*/true);
    ASSERT_GT(program.pid(), 0);
    const int status = program.waitExit(std::chrono::seconds(20));
    const auto out = program.readToEnd(std::chrono::seconds(20));
    ASSERT_TRUE(out);
    EXPECT_EQ(status, 1) << *out;
    EXPECT_NE(out->find("Orlo VPN 无法启动：本地控制服务未能启动（"), std::string::npos) << *out;
    EXPECT_NE(out->find("Permission denied"), std::string::npos) << "the reason is given: " << *out;
    EXPECT_EQ(out->find("http://"), std::string::npos) << "no page: " << *out;

    // It let go of its instance lock: the next start runs.
    RunningProgram next(appData.path());
    EXPECT_NE(next.readUntil("?token=", std::chrono::seconds(20)).find("Orlo VPN: http://127.0.0.1:"),
              std::string::npos);
    kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.waitExit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace orlo

