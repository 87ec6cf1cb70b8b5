#pragma once
// Starting the program as the desktop's user, from a process that may run elevated.
//
// The installer runs as invoker, so it is elevated whenever whoever started it was: an
// administrator's terminal, a package manager in an elevated shell, an elevated script.
// A program it starts with CreateProcess (NSIS's Exec) gets that token, and the
// program would then run elevated until the next sign-in -- the web view hosted
// elevated against Microsoft's guidance, TUN switched on without a prompt. So the
// installer hands the start to this mode of the program ("--start-as-user PATH"),
// which starts PATH the way the user's own starts go:
// - not elevated itself: directly (its token is the user's ordinary one);
// - elevated, and the desktop shell (Explorer) is not: through the shell's own
//   ShellExecute, reached over COM from the desktop's shell view, so the program
//   runs with the shell's unelevated token, as Windows' own installers do it; should
//   that fail, nothing is started (never directly: the start at login brings it back
//   at the next sign-in, when the user has it switched on);
// - elevated, and so is the shell (UAC off, the built-in Administrator): directly,
//   with the token every program of that user gets;
// - elevated, and no shell to ask (Explorer not running): nothing is started.
// Wine has no UAC and no shell window: every process of a prefix runs with the same
// token, so there the desktop's token counts as this process's own.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace orlo::win {

enum class StartRoute {
    Directly,      // CreateProcess, with this process's token
    ThroughShell,  // the desktop shell's ShellExecute, with the shell's token
    NotStarted,    // no way that would not hand on an elevation
};

// The route for: this process elevated or not; the desktop's programs elevated or
// not, nullopt when there is no desktop shell to ask.
StartRoute routeFor(bool selfElevated, std::optional<bool> desktopElevated);

// The system calls behind startAsDesktopUser; tests replace them (Wine shows no token
// differences and has no shell to hand a start to).
struct UserStartSeams {
    std::function<bool()> selfElevated;
    std::function<std::optional<bool>()> desktopElevated;
    std::function<bool(const std::wstring& path)> startThroughShell;
    std::function<bool(const std::wstring& path)> startDirectly;
};
UserStartSeams systemUserStartSeams();

// Starts the program at `path` (no arguments, its folder as the working folder) by
// the route above. The route taken, or NotStarted when none was possible or the
// start failed.
StartRoute startAsDesktopUser(const std::wstring& path, const UserStartSeams& seams = systemUserStartSeams());

// The elevation of the programs the user starts from the desktop: the token of the
// process that owns the shell window. Under Wine, this process's own (above).
// nullopt when there is no shell window; false when its token cannot be read.
std::optional<bool> desktopElevation();

}  // namespace orlo::win
