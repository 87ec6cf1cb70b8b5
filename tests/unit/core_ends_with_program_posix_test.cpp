// The core ends when the program dies, however it dies: a program killed with SIGKILL
// (nothing of its own runs) takes a child started as the core is started with it --
// also when the thread that started the child ended long before, as the connect
// worker that starts the core does.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

std::string probePath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orlo_tied_child_probe").string();
}

// 'R', 'S', 'Z' ... of /proc/<pid>/stat; 0 when there is no such process.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool alive(pid_t pid) {
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

TEST(CoreEndsWithProgram, AChildStartedAsTheCoreIsEndsWhenTheProgramIsKilled) {
    testing::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    std::vector<std::string> command = {probePath(), pidFile, "/bin/sleep", "300"};
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pidFile); }, 20s)) << "the probe wrote no pid";
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    // The thread that started it has ended; the child lives on with the program.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alive(child)) << "the child ended with the thread that started it";

    kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    const bool ended = waitUntil([&] { return !alive(child); }, 10s);
    EXPECT_TRUE(ended) << "the child outlived the killed program";
    if (!ended) kill(child, SIGKILL);
}

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The thread that starts such children lives only while one of them does: an idle
// program keeps no thread for a core it no longer runs, and the next core starts as
// the first did.
TEST(CoreEndsWithProgram, NoThreadIsLeftOnceTheChildHasEnded) {
    const int before = threadsOfThisProcess();
    for (int round = 0; round < 2; ++round) {
        ProcessSpec spec;
        spec.path = "/bin/sleep";
        spec.args = {"0.1"};
        spec.endWithProgram = true;
        std::string error;
        auto child = startHiddenProcess(spec, error);
        ASSERT_TRUE(child) << error;
        child->wait();
        EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() <= before; }, 10s))
            << "round " << round << ": " << threadsOfThisProcess() << " threads, " << before << " before";
    }
}

}  // namespace
}  // namespace orlo
