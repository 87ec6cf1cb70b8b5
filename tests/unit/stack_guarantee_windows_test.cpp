// Room on the stack of every thread the program starts, for the crash guard's handler
// of a stack overflow (util/stack_guarantee.h): each kind of thread is started the way
// the program starts it, and asked what it keeps back. (The detached threads have a
// test of their own beside the crash guard's.) The main thread is the program's: the
// Wine scenarios ask it of OrloVPN.exe itself.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "platform/system_events.h"
#include "platform/windows/exit_request_windows.h"
#include "platform/windows/proxy_watch_windows.h"
#include "platform/windows/system_events_windows.h"
#include "support/raw_http_client.h"
#include "unit/win_test_support_windows.h"
#include "util/stack_guarantee.h"

namespace orlo::win {
namespace {

using namespace std::chrono_literals;
using orlo::testing::win::dwordValue;
using orlo::testing::win::ScratchKey;
using orlo::testing::win::stackKeptBack;
using orlo::testing::win::uniqueName;
using orlo::testing::win::waitUntil;
using orlo::testing::win::writeRaw;

// What the calling thread keeps back (asking with 0 changes nothing).
ULONG keptHere() {
    ULONG size = 0;
    SetThreadStackGuarantee(&size);
    return size;
}

// What the thread that runs `probe` reported, once it has run it.
class Probe {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mu_);
            if (!kept_) kept_ = keptHere();
        };
    }
    std::optional<ULONG> wait() {
        waitUntil([&] { return kept().has_value(); }, 10s);
        return kept();
    }

private:
    std::optional<ULONG> kept() {
        std::lock_guard lock(mu_);
        return kept_;
    }
    std::mutex mu_;
    std::optional<ULONG> kept_;
};

// Each kind of thread: started as the program starts it, and what it keeps back.
struct ThreadKind {
    const char* name;
    std::function<std::optional<ULONG>()> kept;
};

std::optional<ULONG> wakeWorker() {
    Probe probe;
    SystemEvents events(probe.callback(), nullptr);
    events.suspending();
    events.resumed();
    return probe.wait();
}

std::optional<ULONG> sleepAndWakeWindow() {
    SystemEvents events(nullptr, nullptr);
    const SystemEventsListener listener(events);
    if (!listener.window()) return std::nullopt;
    return stackKeptBack(GetCurrentProcessId(), GetWindowThreadProcessId(listener.window(), nullptr));
}

std::optional<ULONG> proxyWatch() {
    const ScratchKey key;
    Probe probe;
    const RegistryProxyWatch watch(HKEY_CURRENT_USER, key.path(), probe.callback());
    writeRaw(HKEY_CURRENT_USER, key.path(), L"ProxyEnable", dwordValue(1));
    return probe.wait();
}

std::optional<ULONG> exitRequestListener() {
    const std::wstring name = L"Local\\" + uniqueName(L"OrloVPNTestStackExitRequest");
    Probe probe;
    const ExitRequestListener listener(name.c_str(), probe.callback());
    if (!requestExit(name.c_str())) return std::nullopt;
    return probe.wait();
}

// Every event loop of the page's server: connections go to the loops in turn, so a
// few requests reach each of them; the least any loop keeps back.
std::optional<ULONG> serverEventLoops() {
    std::mutex mu;
    std::map<DWORD, ULONG> byThread;
    std::string error;
    net::ServerLimits limits;
    const auto server = net::HttpServer::start(
        "127.0.0.1", 0,
        [&](const net::ServerRequest&, net::ServerResponse& response) {
            std::lock_guard lock(mu);
            byThread[GetCurrentThreadId()] = keptHere();
            response.status = 204;
        },
        limits, error);
    if (!server) return std::nullopt;
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard lock(mu);
            if (byThread.size() == limits.eventLoops) break;
        }
        orlo::testing::roundTrip(server->port(), orlo::testing::rawRequest("GET", "/", "127.0.0.1", {}));
    }
    std::lock_guard lock(mu);
    if (byThread.size() != limits.eventLoops) return std::nullopt;
    ULONG least = ~0UL;
    for (const auto& [thread, kept] : byThread) least = std::min(least, kept);
    return least;
}

const ThreadKind kThreads[] = {
    {"the worker that acts on a wake or a new network", wakeWorker},
    {"the window thread that hears sleep and wake", sleepAndWakeWindow},
    {"the watch of the proxy setting", proxyWatch},
    {"the listener for the installer's exit request", exitRequestListener},
    {"the page server's event loops", serverEventLoops},
};

TEST(StackGuarantee, EveryKindOfThreadTheProgramStartsKeepsRoomForTheCrashHandler) {
    for (const ThreadKind& kind : kThreads) {
        SCOPED_TRACE(kind.name);
        const std::optional<ULONG> kept = kind.kept();
        ASSERT_TRUE(kept.has_value()) << "the thread was not reached";
        EXPECT_GE(*kept, kCrashStackGuarantee);
    }
    // The reading from outside agrees with the thread's own answer.
    EXPECT_EQ(stackKeptBack(GetCurrentProcessId(), GetCurrentThreadId()), keptHere());
}

}  // namespace
}  // namespace orlo::win
