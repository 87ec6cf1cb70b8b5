#pragma once
// A gate that a blocked handler or action waits at until the test opens it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orlo::testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }
    // Waits at most `limit`; true when the gate was opened.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace orlo::testing
