// The order between the "--restore-proxy" run of the log-on net and a start of the
// program, with mutex names of the test's own.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/windows/restore_proxy_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using namespace std::chrono_literals;

class RestoreOrder : public ::testing::Test {
protected:
    const std::wstring cleanupName = uniqueName(L"Local\\OrloVPNTest_ProxyCleanup");
    const std::wstring instanceName = uniqueName(L"Local\\OrloVPNTest_SingleInstance");
    bool restore(const std::function<void()>& cleanUp) {
        return restoreProxyUnlessRunning(cleanUp, cleanupName.c_str(), instanceName.c_str());
    }
};

TEST_F(RestoreOrder, CleansUpOnlyWhileNoCopyOfTheProgramRuns) {
    int cleanUps = 0;
    EXPECT_FALSE(programRunning(instanceName.c_str()));
    EXPECT_TRUE(restore([&] { ++cleanUps; }));
    EXPECT_EQ(cleanUps, 1);

    HANDLE running = CreateMutexW(nullptr, FALSE, instanceName.c_str());  // as the program holds it
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(programRunning(instanceName.c_str()));
    EXPECT_FALSE(restore([&] { ++cleanUps; }));
    EXPECT_EQ(cleanUps, 1);
    CloseHandle(running);
    EXPECT_FALSE(programRunning(instanceName.c_str())) << "looking must not have created the lock";
}

// Both start at the same log-on: the net's run has found no copy and is cleaning up
// when the program takes its lock. The program's own clean-up -- and so anything it
// switches on after -- waits until the net's run is done.
TEST_F(RestoreOrder, AProgramStartingMeanwhileWaitsForTheCleanUpToEnd) {
    std::atomic<bool> programHasTurn{false};
    std::atomic<bool> programLocked{false};
    std::thread program;
    bool turnAfterCleanUp = false;
    EXPECT_TRUE(restore([&] {
        program = std::thread([&] {
            HANDLE lock = CreateMutexW(nullptr, FALSE, instanceName.c_str());
            programLocked = true;
            const CleanupTurn turn(cleanupName.c_str());
            programHasTurn = turn.held();
            CloseHandle(lock);
        });
        ASSERT_TRUE(waitUntil([&] { return programLocked.load(); }));
        // Bounded from below only: a turn that does not wait is taken at once.
        std::this_thread::sleep_for(300ms);
        turnAfterCleanUp = !programHasTurn;
    }));
    program.join();
    EXPECT_TRUE(turnAfterCleanUp) << "the program's clean-up ran during the net's";
    EXPECT_TRUE(programHasTurn) << "the program never got its turn";
}

// The other way round: the program holds its lock and its turn; the net's run waits
// for the turn, then finds the program running and leaves everything alone.
TEST_F(RestoreOrder, ARunStartingDuringTheProgramsCleanUpLeavesEverythingAlone) {
    HANDLE lock = CreateMutexW(nullptr, FALSE, instanceName.c_str());
    std::atomic<int> cleanUps{0};
    std::atomic<bool> done{false};
    std::thread run;
    {
        const CleanupTurn turn(cleanupName.c_str());
        ASSERT_TRUE(turn.held());
        run = std::thread([&] {
            restore([&] { ++cleanUps; });
            done = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(done.load()) << "the net's run did not wait for the program's clean-up";
    }
    run.join();
    EXPECT_EQ(cleanUps.load(), 0);
    CloseHandle(lock);
}

// A clean-up ended while it held its turn (killed) does not block the next one.
TEST_F(RestoreOrder, AnAbandonedTurnIsTakenOver) {
    std::unique_ptr<CleanupTurn> abandoned;
    std::thread([&] {
        // Taken, never released: its thread just ends, as a killed process's would.
        abandoned = std::make_unique<CleanupTurn>(cleanupName.c_str());
    }).join();
    ASSERT_TRUE(abandoned->held());
    int cleanUps = 0;
    EXPECT_TRUE(restore([&] { ++cleanUps; }));
    EXPECT_EQ(cleanUps, 1);
}

}  // namespace
}  // namespace orlo::win
