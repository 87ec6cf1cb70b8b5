#pragma once
// Hidden child processes for the core, and ending leftover cores. Implemented per
// platform (process_posix.cpp, process_kill_posix.cpp, windows/process_windows.cpp).

#include <memory>
#include <string>

#include "platform/platform.h"

namespace orlo {

// Starts spec.path hidden (no console window) with stdout and stderr both written
// to spec.logPath (created or truncated, mode 0644), or discarded when it is empty
// or cannot be opened. Returns null with `error` set when the start fails.
std::unique_ptr<ChildProcess> startHiddenProcess(const ProcessSpec& spec, std::string& error);

// Both spare the processes this process started itself (its children): those are the
// cores of this run, which it ends through their handles; a kill of leftovers that runs
// while a quick reconnect has just started a new core must not end that one.
#ifdef _WIN32
// Ends every process with this image name that this process did not start, and waits
// (up to 5 s each) for them to be gone. How many it ended.
int killProcessesByImageName(const std::string& imageName);
#else
// Kills every process of this user that runs the file at exePath and that this process
// did not start, and waits up to 2 s for them to be gone.
void killProcessesOfExecutable(const std::string& exePath);
#endif

}  // namespace orlo
