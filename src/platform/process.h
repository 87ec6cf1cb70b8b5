#pragma once
// Hidden child processes for the core and for the kill-by-name helper. Implemented
// per platform (process_posix.cpp, windows/process_windows.cpp).

#include <memory>
#include <string>

#include "platform/platform.h"

namespace orlo {

// Starts spec.path hidden (no console window) with stdout and stderr both written
// to spec.logPath (created or truncated, mode 0644), or discarded when it is empty
// or cannot be opened. Returns null with `error` set when the start fails.
std::unique_ptr<ChildProcess> startHiddenProcess(const ProcessSpec& spec, std::string& error);

// Kills every process with this image name ("taskkill /F /IM name" on Windows,
// "pkill -KILL -x name" elsewhere), hidden, and waits for the command to finish.
void killProcessesByImageName(const std::string& imageName);

}  // namespace orlo
