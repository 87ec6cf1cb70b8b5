// Threads nobody joins: each job runs exactly once, however short it is. Under
// winpthreads a thread that ended before its creator detached it could corrupt the
// record of the next thread made, which then never ran, ran with a null argument, or
// ran another thread's job a second time.

#include "util/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace orlo {
namespace {

using namespace std::chrono_literals;

TEST(DetachedThread, ThousandsOfShortJobsEachRunExactlyOnce) {
    constexpr int kJobs = 4000;
    struct Runs {
        std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(kJobs);
        std::mutex mu;
        std::condition_variable done;
        int finished = 0;
    };
    auto runs = std::make_shared<Runs>();  // shared: a lost or late job must not touch a dead frame
    for (int i = 0; i < kJobs; ++i) {
        startDetached([runs, i] {
            runs->count[i].fetch_add(1);
            std::lock_guard lock(runs->mu);
            ++runs->finished;
            runs->done.notify_all();
        });
    }
    {
        std::unique_lock lock(runs->mu);
        // Bounded: a job that was lost never ends the wait.
        runs->done.wait_for(lock, 60s, [&] { return runs->finished >= kJobs; });
    }
    int missing = 0, twice = 0;
    for (const auto& c : runs->count) {
        missing += c.load() == 0;
        twice += c.load() > 1;
    }
    EXPECT_EQ(missing, 0) << "jobs that never ran";
    EXPECT_EQ(twice, 0) << "jobs that ran more than once";
}

TEST(DetachedThread, AnExceptionStaysInsideTheThread) {
    std::mutex mu;
    std::condition_variable cv;
    bool after = false;
    startDetached([] { throw 42; });
    startDetached([&] {
        std::lock_guard lock(mu);
        after = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return after; }));
}

}  // namespace
}  // namespace orlo
