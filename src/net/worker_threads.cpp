#include "net/worker_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orlo::net {

struct WorkerThreads::State {
    explicit State(std::size_t max) : maxThreads(max == 0 ? 1 : max) {}

    // A worker's life: take work until the queue is empty, then end. The count drops
    // under the lock in the same step that finds the queue empty, so post() never
    // leaves work behind for a thread that is already on its way out.
    static void run(const std::shared_ptr<State>& self) {
        State& s = *self;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(s.mu);
                if (s.queue.empty()) {
                    --s.running;
                    s.idle.notify_all();
                    return;
                }
                work = std::move(s.queue.front());
                s.queue.pop_front();
            }
            try {
                work();
            } catch (...) {
                // The work reports its own failures; nothing may leave the thread.
            }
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
        s.queue.push_back(std::move(work));
        if (s.running >= s.maxThreads) return true;  // a running worker takes it in turn
        ++s.running;
    }
    try {
        std::thread([state = state_] { State::run(state); }).detach();
        return true;
    } catch (...) {
        std::lock_guard lock(s.mu);
        --s.running;
        s.idle.notify_all();
        // A worker still running takes it, or one that has ended since took it.
        if (s.running > 0 || s.queue.empty()) return true;
        // Nobody will: it is the one entry left (work is posted from one thread only).
        s.queue.pop_back();
        return false;
    }
}

void WorkerThreads::waitIdle() {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0 && state_->queue.empty(); });
}

}  // namespace orlo::net
