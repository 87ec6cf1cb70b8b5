#pragma once
// The one way this program starts a thread that nobody joins.
//
// MinGW-w64's winpthreads (the thread library of the Windows build, linked
// statically) cannot take a thread that ends before its creator has called
// detach(): the ending thread only marks its record as ended, pthread_detach then
// frees that record for reuse, and the ending thread's exit path still writes into
// it, now on behalf of the next thread made. That next thread then starts with no
// start routine (it never runs), with no argument, or with another thread's
// argument (two threads run one job and free it twice). pthread_create ends with a
// Sleep(0), so a short job can finish first more often than one would think.
//
// startDetached() holds the new thread at a gate until detach() has returned, so no
// thread of ours can end before it is detached. Its cost is one wake-up per start.

#include <functional>

namespace orlo {

// Runs `work` on a new thread that nobody joins. An exception from `work` is
// swallowed: a thread entry reports its outcome through its own state. Throws
// std::system_error, as std::thread does, when no thread can be made; `work` is then
// destroyed unrun, so a caller that must keep it passes a copy or a shared pointer.
void startDetached(std::function<void()> work);

}  // namespace orlo
