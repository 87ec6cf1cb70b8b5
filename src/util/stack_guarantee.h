#pragma once
// Room kept back on a thread's stack for the crash guard (Windows). A stack overflow
// runs the unhandled-exception filter on the overflowed thread, with only what the
// system keeps back below the guard page; without more, a handler that needs a few KB
// overflows again and the process dies with nothing handed back. Every thread the
// program starts asks for this first (the threads started through startDetached, the
// page server's event loops, the exit-request listener, the main thread). Threads the
// system or a library starts on its own (Asio's timer thread, the web view's) do not.
// Elsewhere it does nothing: the program has no handler for an overflow there.

namespace orlo {

// What every thread of the program keeps back.
inline constexpr unsigned long kCrashStackGuarantee = 64 * 1024;

// Asks for kCrashStackGuarantee on the calling thread. Best effort.
void keepStackForCrashHandler() noexcept;

}  // namespace orlo
