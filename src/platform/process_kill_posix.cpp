// Ending leftover cores on POSIX systems. A core is ours when it runs the very
// file beside this program and belongs to this user: matching by name alone would
// also end another user's core (when run as root) or a core another copy of the
// program started from a different folder (tests running side by side do that).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "util/paths.h"

namespace orlo {
namespace {

namespace fs = std::filesystem;

bool isPidName(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// True while /proc/<pid> runs `target` and belongs to this user. A process that
// has ended (a zombie included) no longer names its executable.
bool runs(const fs::path& procEntry, const fs::path& target) {
    struct stat info{};
    if (::stat(procEntry.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(procEntry / "exe", ec);
    return !ec && fs::equivalent(exe, target, ec) && !ec;
}

// The parent of /proc/<pid>, or 0 when it cannot be read. (The fourth field of "stat",
// after the command name in parentheses, which may itself hold ") ".)
pid_t parentOf(const fs::path& procEntry) {
    std::ifstream in(procEntry / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

// The processes running `target`, but not this process nor its children: those are
// the cores of this run, ended through their own handles.
std::vector<pid_t> processesRunning(const fs::path& target) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (!isPidName(name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid() && parentOf(entry.path()) != ::getpid() && runs(entry.path(), target))
            found.push_back(pid);
    }
    return found;
}

}  // namespace

void killProcessesOfExecutable(const std::string& exePath) {
    const fs::path target = fsPath(exePath);
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    std::vector<pid_t> victims = processesRunning(target);
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    // Wait a little for them to be gone, so the controller port is free again when
    // a new core starts right after (as the kill on Windows does).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!victims.empty() && std::chrono::steady_clock::now() < until) {
        std::erase_if(victims, [&](pid_t pid) { return !runs(fs::path("/proc") / std::to_string(pid), target); });
        if (!victims.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace orlo
