// Children that end with this program: forked by a launcher thread that lives as long
// as the process, with PR_SET_PDEATHSIG set in the child before it executes.

#include "platform/spawn_tied_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/detached_thread.h"

extern char** environ;

namespace orlo {
namespace {

// Runs jobs, one after the other, on a thread of its own. The thread is started by a
// job and ends only once no child it forked is left (reaped): the parent of every
// child lives as long as the child does, and ends with the process.
class Launcher {
public:
    // Made once and never destroyed: its thread may run until the process ends,
    // past the destruction of statics.
    static Launcher& instance() {
        static Launcher* const launcher = new Launcher;
        return *launcher;
    }

    // The job's result, or EAGAIN when no launcher thread could be made.
    int run(std::function<int()> work) {
        auto job = std::make_shared<Job>();
        job->work = std::move(work);
        std::unique_lock lock(mu_);
        if (!running_) {
            try {
                startDetached([this] { loop(); });
            } catch (const std::system_error&) {
                return EAGAIN;
            }
            running_ = true;
        }
        queue_.push_back(job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return job->done; });
        return job->result;
    }

    void childReaped() {
        std::lock_guard lock(mu_);
        --alive_;
        cv_.notify_all();
    }

private:
    struct Job {
        std::function<int()> work;
        int result = 0;
        bool done = false;
    };

    void loop() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty() || alive_ == 0; });
                if (queue_.empty()) {
                    // No child of this thread lives: it may end, and the next job
                    // starts another.
                    running_ = false;
                    return;
                }
                job = queue_.front();
                queue_.pop_front();
            }
            const int result = job->work();
            std::lock_guard lock(mu_);
            if (result == 0) ++alive_;
            job->result = result;
            job->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool running_ = false;
    int alive_ = 0;  // children started and not yet reaped
};

// fork and exec with the death signal set; only async-signal-safe calls in the child.
// An exec that fails reports its errno through a pipe that a successful exec closes.
int forkTied(const char* path, char* const argv[], int input, int output, pid_t& pid) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request took effect: then no signal comes.
        if (getppid() != parent) _exit(127);
        if (input >= 0) dup2(input, STDIN_FILENO);
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
        }
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, argv, environ);
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(report[1]);
    int err = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return err;
    }
    pid = child;
    return 0;
}

}  // namespace

int spawnTiedToProgram(const std::string& path, const std::vector<std::string>& args, int input, int output,
                       pid_t& pid) {
    // Everything the child needs is made here, before the fork.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    return Launcher::instance().run([&] { return forkTied(path.c_str(), argv.data(), input, output, pid); });
}

void tiedChildReaped() { Launcher::instance().childReaped(); }

}  // namespace orlo
