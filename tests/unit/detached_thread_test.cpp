// Threads nobody joins: each job runs exactly once, however short it is. Under
// winpthreads a thread that ended before its creator detached it could corrupt the
// record of the next thread made, which then never ran, ran with no argument, or ran
// another thread's job a second time (a double free). Several creators at once make
// records change hands fastest. With plain std::thread(...).detach() one batch of
// 4 x 1,000 jobs lost a job in about half of the runs under Wine; a batch of 8 creators
// x 500 jobs caught it in every run seen (a job lost, or the double free bringing the
// process down), and the batch runs three times, so that a start without the gate
// fails every run.

#include "util/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orlo {
namespace {

using namespace std::chrono_literals;

// Shared with the jobs: a lost or late job must not touch a dead frame.
struct Runs {
    explicit Runs(int jobs) : count(jobs) {}
    std::vector<std::atomic<int>> count;
    std::atomic<int> finished{0};

    // True once every job has finished, false after `limit` (a lost job never ends it).
    bool waitForAll(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (finished.load() < static_cast<int>(count.size())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// One batch: kCreators threads each start kEach short jobs at once.
void runBatch(int batch) {
    constexpr int kCreators = 8;
    constexpr int kEach = 500;
    auto runs = std::make_shared<Runs>(kCreators * kEach);
    std::vector<std::thread> creators;
    for (int k = 0; k < kCreators; ++k)
        creators.emplace_back([runs, k] {
            for (int j = 0; j < kEach; ++j)
                startDetached([runs, i = k * kEach + j] {
                    runs->count[i].fetch_add(1);
                    runs->finished.fetch_add(1);
                });
        });
    for (auto& c : creators) c.join();
    EXPECT_TRUE(runs->waitForAll(60s)) << "batch " << batch << ": " << runs->finished.load() << " of "
                                       << runs->count.size() << " ended";
    int missing = 0, twice = 0;
    for (const auto& c : runs->count) {
        missing += c.load() == 0;
        twice += c.load() > 1;
    }
    EXPECT_EQ(missing, 0) << "batch " << batch << ": jobs that never ran";
    EXPECT_EQ(twice, 0) << "batch " << batch << ": jobs that ran more than once";
}

TEST(DetachedThread, ThousandsOfShortJobsFromSeveralCreatorsEachRunExactlyOnce) {
    // The double free of a corrupted record can also wedge the whole process (its heap);
    // then this says why, instead of the run being ended at its time limit unexplained.
    std::mutex mu;
    std::condition_variable over;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mu);
        if (over.wait_for(lock, 240s, [&] { return done; })) return;
        std::fprintf(stderr, "DetachedThread: the batches did not end within 240 s: a thread that ended before "
                             "it was detached corrupted another's record\n");
        std::_Exit(1);
    });
    for (int batch = 1; batch <= 3 && !::testing::Test::HasFailure(); ++batch) runBatch(batch);
    {
        std::lock_guard lock(mu);
        done = true;
    }
    over.notify_all();
    watchdog.join();
}

TEST(DetachedThread, AnExceptionStaysInsideItsThread) {
    auto runs = std::make_shared<Runs>(1);
    startDetached([] { throw 42; });
    startDetached([runs] {
        runs->count[0].fetch_add(1);
        runs->finished.fetch_add(1);
    });
    EXPECT_TRUE(runs->waitForAll(30s));  // the process is still here, and so is the next job
}

}  // namespace
}  // namespace orlo
