#pragma once
// Counts pieces of blocking work that have started, and how many ran at once, so a
// test can wait for them to be under way and check a cap on their number.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orlo::testing {

class Tally {
public:
    void enter() {
        std::lock_guard lock(mu_);
        ++entered_;
        maxRunning_ = std::max(maxRunning_, ++running_);
        cv_.notify_all();
    }
    void leave() {
        std::lock_guard lock(mu_);
        --running_;
    }
    // True once `n` have entered; waits at most `limit`.
    bool waitForEntered(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
    }
    int maxRunning() {
        std::lock_guard lock(mu_);
        return maxRunning_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0, running_ = 0, maxRunning_ = 0;
};

}  // namespace orlo::testing
