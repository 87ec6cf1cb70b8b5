#pragma once
// Hidden child processes for the core, and ending leftover cores. Implemented per
// platform (process_posix.cpp, process_kill_posix.cpp, windows/process_windows.cpp).

#include <functional>
#include <memory>
#include <optional>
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
// The Windows session (ProcessIdToSessionId) of a process; nothing when it cannot be
// told.
using SessionOfProcess = std::function<std::optional<unsigned long>(unsigned long processId)>;
std::optional<unsigned long> sessionOfProcess(unsigned long processId);
// Ends every process with this image name that this process did not start and that
// runs in this process's own Windows session, and waits (up to 5 s each) for them to
// be gone. How many it ended. After fast user switching another user's core runs in
// that user's session, and is theirs: an administrator could end it, and would take
// down that user's connection. A process whose session cannot be told is left alone.
// `sessionOf` stands for ProcessIdToSessionId in tests (under Wine every process runs
// in one session).
int killProcessesByImageName(const std::string& imageName, const SessionOfProcess& sessionOf = sessionOfProcess);
#else
// Kills every process of this user that runs the file at exePath and that this process
// did not start, and waits up to 2 s for them to be gone.
void killProcessesOfExecutable(const std::string& exePath);
#endif

}  // namespace orlo
