#pragma once
// Windows helpers behind startHiddenProcess, exposed for their tests.

#include <string>

#include <windows.h>

namespace orlo {

// Quotes one argument so that the child's C runtime (CommandLineToArgvW rules) reads
// it back unchanged: backslashes are literal except before a quote, where they and
// the quote are escaped; an argument with white space or quotes, or an empty one, is
// put in quotes.
std::wstring quoteWindowsArgument(const std::wstring& arg);

// Prepares a child so that no window shows: hidden show state (SW_HIDE), no console
// (CREATE_NO_WINDOW) and no busy cursor while it starts (STARTF_FORCEOFFFEEDBACK).
// Used for the core and the watcher.
void hideCmdWindow(STARTUPINFOW& startup, DWORD& creationFlags);

}  // namespace orlo
