#include "net/worker_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/detached_thread.h"

namespace orlo::net {

struct WorkerThreads::State {
    explicit State(std::size_t max) : maxThreads(max == 0 ? 1 : max) {}

    // A worker's life: its first piece of work, then more from the queue until it is
    // empty, then the end. The count drops under the lock in the same step that finds
    // the queue empty, so post() never leaves work behind for a thread that is
    // already on its way out.
    static void run(const std::shared_ptr<State>& self, std::function<void()>& first) {
        State& s = *self;
        std::function<void()> work = std::move(first);
        for (;;) {
            try {
                work();
            } catch (...) {
                // The work reports its own failures; nothing may leave the thread.
            }
            std::lock_guard lock(s.mu);
            if (s.queue.empty()) {
                --s.running;
                s.idle.notify_all();
                return;
            }
            work = std::move(s.queue.front());
            s.queue.pop_front();
        }
    }

    const std::size_t maxThreads;
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
};

WorkerThreads::WorkerThreads(std::size_t maxThreads) : state_(std::make_shared<State>(maxThreads)) {}

WorkerThreads::~WorkerThreads() { waitIdle(); }

bool WorkerThreads::post(std::function<void()> work) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.running >= s.maxThreads) {
            s.queue.push_back(std::move(work));  // a running worker takes it in turn
            return true;
        }
        ++s.running;
    }
    // The new thread starts with this work; it is shared with this frame, so a thread
    // that cannot be started does not take it down with it.
    auto first = std::make_shared<std::function<void()>>(std::move(work));
    try {
        startDetached([state = state_, first] { State::run(state, *first); });
        return true;
    } catch (...) {
        std::lock_guard lock(s.mu);
        --s.running;
        s.idle.notify_all();
        if (s.running == 0) return false;  // nobody would ever take it
        s.queue.push_back(std::move(*first));
        return true;
    }
}

void WorkerThreads::waitIdle() {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0 && state_->queue.empty(); });
}

}  // namespace orlo::net
