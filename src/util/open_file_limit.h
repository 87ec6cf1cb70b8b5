#pragma once
// Room for many open sockets. On Linux every socket is a descriptor, and a desktop
// session's usual soft limit (1,024) is below what the page server may hold at once;
// the hard limit is normally far higher and a process may raise its own soft limit
// up to it. Windows has no such per-process table for sockets (handles number in the
// millions), so there it does nothing.

#include <cstddef>

namespace orlo {

// Raises the soft limit on open descriptors to at least `wanted`, or as far as the
// hard limit allows. Never lowers it. Best effort.
void raiseOpenFileLimit(std::size_t wanted);

}  // namespace orlo
