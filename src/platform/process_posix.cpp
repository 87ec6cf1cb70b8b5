// Hidden child processes on POSIX systems: posix_spawn with both output streams
// sent to a log file (or /dev/null), and a process object that several threads may
// wait on while another terminates it. A child that must end with this program (the
// core) is started through spawn_tied_posix.h instead.
//
// Why a reaper thread: a pid may be reused by an unrelated process as soon as the
// child has been reaped, so kill() must never be sent after the reap. The reaper
// first waits with WNOWAIT (the child stays a zombie and keeps its pid), then marks
// the process ended and reaps it, both under the state's mutex. terminate() sends
// its signal under the same mutex and only while the process is not marked ended,
// so the signal can only ever reach our own child or its zombie.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/spawn_tied_posix.h"
#include "util/detached_thread.h"

extern char** environ;

namespace orlo {
namespace {

// One open file descriptor, closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// posix_spawn's file actions and attributes, released when they go out of scope.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

std::string errnoText(int err) { return std::strerror(err); }

// The log file, created or truncated, mode 0644; /dev/null when there is none or it
// cannot be opened (the child then runs with its output discarded).
Fd openOutput(const std::string& logPath) {
    if (!logPath.empty()) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) return Fd(fd);
    }
    return Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

struct ProcessState {
    ProcessState(pid_t p, bool t) : pid(p), tied(t) {}
    const pid_t pid;
    const bool tied;  // started through spawnTiedToProgram
    std::mutex mu;
    std::condition_variable endedCv;
    bool ended = false;  // set just before the reap; the pid is ours until then
    long long status = -1;  // the exit status (a signal as 128 + its number), once ended
};

// Waits for the child to end, then reaps it; runs on a detached thread that owns a
// share of the state, so the process object may be destroyed at any time.
void reap(std::shared_ptr<ProcessState> state) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;  // ECHILD: someone else reaped it; treat as ended
    }
    std::lock_guard lock(state->mu);
    state->ended = true;
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == state->pid && WIFEXITED(status)) state->status = WEXITSTATUS(status);
    if (reaped == state->pid && WIFSIGNALED(status)) state->status = 128 + WTERMSIG(status);
    if (state->tied) tiedChildReaped();
    state->endedCv.notify_all();
}

class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

    void terminate() override {
        std::lock_guard lock(state_->mu);
        if (!state_->ended) ::kill(state_->pid, SIGKILL);
    }
    void wait() override {
        std::unique_lock lock(state_->mu);
        state_->endedCv.wait(lock, [&] { return state_->ended; });
    }
    bool waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mu);
        return state_->endedCv.wait_for(lock, timeout, [&] { return state_->ended; });
    }
    long long id() const override { return state_->pid; }
    std::optional<long long> exitStatus() override {
        std::lock_guard lock(state_->mu);
        if (!state_->ended || state_->status < 0) return std::nullopt;
        return state_->status;
    }

private:
    std::shared_ptr<ProcessState> state_;
};

// Spawns `argv` (argv[0] is the program) with stdin from /dev/null and stdout and
// stderr to `output`. The child gets default signal handling and an empty signal
// mask whatever this process has set up. Returns 0 or an errno value.
int spawn(const std::string& path, const std::vector<std::string>& args, int output, pid_t& pid) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(setup.actions(), output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(setup.actions(), output, STDERR_FILENO);
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(setup.attr(), &none);
    posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path);
    owned.insert(owned.end(), args.begin(), args.end());
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    return posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
}

}  // namespace

std::unique_ptr<ChildProcess> startHiddenProcess(const ProcessSpec& spec, std::string& error) {
    const Fd output = openOutput(spec.logPath);
    pid_t pid = 0;
    int err = 0;
    if (spec.endWithProgram) {
        const Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        err = spawnTiedToProgram(spec.path, spec.args, input.get(), output.get(), pid);
    } else {
        err = spawn(spec.path, spec.args, output.get(), pid);
    }
    if (err != 0) {
        error = errnoText(err);
        return nullptr;
    }
    auto state = std::make_shared<ProcessState>(pid, spec.endWithProgram);
    try {
        startDetached([state] { reap(state); });
    } catch (const std::system_error& e) {
        // Without a reaper nobody could ever wait for the child: do not leave it running.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (spec.endWithProgram) tiedChildReaped();
        error = e.what();
        return nullptr;
    }
    return std::make_unique<PosixChildProcess>(std::move(state));
}

}  // namespace orlo
