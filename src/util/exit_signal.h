#pragma once
// A one-shot signal: fired once from any thread, waited on by the main thread
// (the shell's exit in tray-only mode, the native program's shutdown).

#include <condition_variable>
#include <mutex>

namespace orlo {

class ExitSignal {
public:
    void fire() {
        std::lock_guard lock(mu_);
        fired_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return fired_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace orlo
