#include "util/detached_thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "util/stack_guarantee.h"

namespace orlo {

namespace {

// Opened once by the creator, after detach(); the new thread waits for it first.
struct StartGate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;

    void wait() {
        std::unique_lock lock(mu);
        opened.wait(lock, [this] { return open; });
    }
    void openNow() {
        // Notified under the lock: the waiting thread owns the gate jointly, but the
        // creator must not touch it after the thread could have gone on.
        std::lock_guard lock(mu);
        open = true;
        opened.notify_one();
    }
};

}  // namespace

void startDetached(std::function<void()> work) {
    auto gate = std::make_shared<StartGate>();
    std::thread thread([gate, work = std::move(work)]() mutable {
        keepStackForCrashHandler();
        gate->wait();
        try {
            work();
        } catch (...) {
            // Nothing may leave a thread entry; the work reports through its own state.
        }
    });
    thread.detach();
    gate->openNow();
}

}  // namespace orlo
