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

#ifdef _WIN32
// Kills every process with this image name ("taskkill /F /IM name"), hidden, and
// waits for the command to finish.
void killProcessesByImageName(const std::string& imageName);
#else
// Kills every process of this user that runs the file at exePath, and waits up to
// 2 s for them to be gone.
void killProcessesOfExecutable(const std::string& exePath);
#endif

}  // namespace orlo
