/*
 * Launches a child with posix_spawn and tracks it by pid until waitpid has collected its exit
 * status. That status is stored once and answers later waits and kills, because the pid may belong
 * to another process after reaping. Waiting polls, while killing blocks until the child is gone.
 */
#include "support/spawn_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orlo::testing {

struct SpawnedProcess::Impl {
    pid_t pid = -1;
    std::optional<int> status;  // set once reaped

    bool reap(int flags) {
        if (status) return true;
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, flags);
        if (r != pid) return false;
        // A death by signal is reported the way a shell does: SIGKILL, which is 9, gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
};

SpawnedProcess::SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& logPath)
    : impl_(std::make_unique<Impl>()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above. Duplicating the descriptor, rather than opening the log twice,
    // gives both streams one file offset, so they don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change until the spawn has
    // returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

SpawnedProcess::~SpawnedProcess() { kill(); }

std::optional<int> SpawnedProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!impl_->reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return impl_->status;
}

void SpawnedProcess::kill() {
    if (impl_->status) return;
    ::kill(impl_->pid, SIGKILL);
    impl_->reap(0);
}

}  // namespace orlo::testing
