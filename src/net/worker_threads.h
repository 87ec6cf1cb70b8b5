#pragma once
// Threads for work that may block, made when work comes and ended when none is left:
// at most `maxThreads` run at once, further work waits its turn in order. An idle
// server therefore holds no thread of this kind, and a flood of slow requests cannot
// make more than the cap.

#include <cstddef>
#include <functional>
#include <memory>

namespace orlo::net {

class WorkerThreads {
public:
    explicit WorkerThreads(std::size_t maxThreads);
    // Waits until every piece of work, queued or running, has ended.
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Hands `work` to a worker. False, with `work` dropped, only when no thread could
    // be made and none runs that would take it later. An exception from `work` is
    // swallowed: it must report its own failures. Safe from any thread.
    bool post(std::function<void()> work);

    // Blocks until no work is queued or running.
    void waitIdle();

    struct State;

private:
    std::shared_ptr<State> state_;  // shared with the threads, which may outlive a wait by a moment
};

}  // namespace orlo::net
