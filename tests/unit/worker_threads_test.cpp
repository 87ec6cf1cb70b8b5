// Threads for blocking work: at most the cap at once, the rest in order, and every
// piece run even when one throws.

#include "net/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "support/gate.h"
#include "support/tally.h"

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;
using testing::Tally;

TEST(WorkerThreadsTest, RunsAtMostTheCapAtOnce) {
    testing::Gate gate;
    Tally tally;
    WorkerThreads workers(3);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(workers.post([&] {
            tally.enter();
            gate.waitFor(kBound);
            tally.leave();
        }));
    ASSERT_TRUE(tally.waitForEntered(3, kBound));
    // A bounded wait for what must not happen: a fourth starting while three are held.
    EXPECT_FALSE(tally.waitForEntered(4, 300ms));
    gate.open();
    auto idle = std::async(std::launch::async, [&] { workers.waitIdle(); });
    ASSERT_EQ(idle.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(tally.waitForEntered(10, 0ms));
    EXPECT_EQ(tally.maxRunning(), 3);
}

TEST(WorkerThreadsTest, WorkWaitingForAThreadRunsInTheOrderPosted) {
    testing::Gate gate;
    std::promise<void> first;
    std::vector<int> order;  // written by the one worker only
    WorkerThreads workers(1);
    workers.post([&] {
        first.set_value();
        gate.waitFor(kBound);
    });
    ASSERT_EQ(first.get_future().wait_for(kBound), std::future_status::ready);
    for (int i = 1; i <= 5; ++i) workers.post([&, i] { order.push_back(i); });
    gate.open();
    auto idle = std::async(std::launch::async, [&] { workers.waitIdle(); });
    ASSERT_EQ(idle.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(WorkerThreadsTest, WorkThatThrowsDoesNotStopTheRest) {
    std::atomic<int> ran{0};
    WorkerThreads workers(1);
    for (int i = 0; i < 4; ++i)
        workers.post([&, i] {
            ++ran;
            if (i % 2 == 0) throw std::runtime_error("boom");
        });
    auto idle = std::async(std::launch::async, [&] { workers.waitIdle(); });
    ASSERT_EQ(idle.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ran.load(), 4);
}

// The destructor waits for work still running, so nothing it captured goes first.
TEST(WorkerThreadsTest, DestructionWaitsForRunningWork) {
    testing::Gate gate;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto workers = std::make_unique<WorkerThreads>(2);
    workers->post([&] {
        started.set_value();
        gate.waitFor(kBound);
        finished = true;
    });
    ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
    auto destroyed = std::async(std::launch::async, [&] { workers.reset(); });
    // A bounded wait for what must not happen: the destructor returning early.
    EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(destroyed.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace orlo::net
