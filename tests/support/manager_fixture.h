#pragma once
// Shared pieces of the manager's tests: a core process that exists only in the test,
// a book of the processes a test started (so the "kill every core" of the platform
// reaches only this test's own), a stand-in controller on a port the OS picks, and a
// fixture that builds a manager in throwaway folders on the recording platform.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manager/vpn_manager.h"
#include "support/fake_platform.h"
#include "support/free_loopback_port.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace orlo::testing {

// Polls `done` every 5 ms until it answers true or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A "process" that runs until it is terminated or the test makes it end by itself.
class FakeCoreProcess : public ChildProcess {
public:
    void terminate() override;
    void wait() override;
    bool waitFor(std::chrono::milliseconds timeout) override;
    // Ends as a crashed core would: not through terminate().
    void exitByItself();
    // From now on a terminate() takes its time, as for a core stuck in the kernel (a
    // driver call after a sleep): it is asked, and the process ends only at
    // finishDying() (or exitByItself()).
    void dieSlowly();
    void finishDying();
    bool terminated() const;
    bool ended() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool terminated_ = false;
    bool slow_ = false;
};

// Every process a test starts through the fake platform, kept so the test can end
// them all (the fake's killOrphanCore) and look at how they were started.
class ProcessBook {
public:
    // Starts a real process with startHiddenProcess.
    std::unique_ptr<ChildProcess> startReal(const ProcessSpec& spec, std::string& error);
    // Records the process start (path, arguments, log) and hands out a FakeCoreProcess.
    std::unique_ptr<ChildProcess> startFake(const ProcessSpec& spec);
    // Terminates and waits for every process started so far.
    void killAll();
    // Waits, ending none of them, until every process started so far has ended, or
    // `limit` has passed; true when all have ended.
    bool allEnded(std::chrono::milliseconds limit) const;
    std::vector<ProcessSpec> specs() const;
    std::shared_ptr<FakeCoreProcess> lastFake() const;
    int started() const;
    // The system's id of the process started `index`-th (from 0); 0 for a fake one or
    // an index not reached.
    long long processId(std::size_t index) const;

private:
    mutable std::mutex mu_;
    std::vector<ProcessSpec> specs_;
    std::vector<std::shared_ptr<ChildProcess>> processes_;
    std::shared_ptr<FakeCoreProcess> lastFake_;
};

// A stand-in for the core's controller. By default: /version 200, the GLOBAL
// selection, mode switch and reload 204, no connections, every delay 404, and a
// traffic stream that stays silent until the server stops.
class FakeController {
public:
    using TrafficHandler = std::function<void(int streamNumber, TestConnection& connection)>;

    FakeController();
    int port() const { return server_.port(); }

    void setVersionStatus(int status);
    void setDelayReply(const std::string& proxyName, int status, const std::string& body);
    void setConnectionsBody(const std::string& body);
    // Requests whose "METHOD target-without-query" is listed get no reply at all:
    // the connection is closed at once.
    void setSilent(const std::string& methodAndPath);
    // Requests listed here are read and never answered until the server stops.
    void setStalling(const std::string& methodAndPath);
    // Requests of that "METHOD path" get this status and JSON body.
    void setReply(const std::string& methodAndPath, int status, const std::string& body);
    // Forgets every setSilent, setStalling and setReply: requests get the defaults again.
    void clearFaults();
    void setTraffic(TrafficHandler handler);

    std::vector<TestRequest> requests() const { return server_.requests(); }
    // "METHOD target" of every request, in arrival order.
    std::vector<std::string> requestLines() const;
    // The request lines whose path (target without query) is `path`.
    std::vector<std::string> linesFor(const std::string& path) const;

private:
    void handle(const TestRequest& request, TestConnection& connection);

    mutable std::mutex mu_;
    int versionStatus_ = 200;
    std::map<std::string, std::pair<int, std::string>> delays_;
    std::string connectionsBody_ = R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":1})";
    std::set<std::string> silent_;
    std::set<std::string> stalling_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    TrafficHandler traffic_;
    int trafficStreams_ = 0;
    // Last member: stopped (and its handler threads joined) before the knobs go.
    TestHttpServer server_;
};

// The stand-in core program built beside the test program ("testcore"/"testcore.exe").
std::string testcorePath();

// Builds managers in fresh folders: the executable folder holds "OrloVPN" and, when
// asked, the core; the data folder is <appData>/OrloVPN. The platform records every
// call, starts fake cores (or real ones with useRealProcesses()), and its kill of
// orphaned cores ends only the processes this test started. Timings are short.
class ManagerFixture : public ::testing::Test {
protected:
    ManagerFixture();
    ~ManagerFixture() override;

    VPNManager& makeManager();
    // The manager talks to `controller` (its port becomes options.controllerPort).
    VPNManager& makeManagerFor(const FakeController& controller);
    // A placeholder core file, enough for fake starts.
    void placeCoreFile();
    // The real stand-in core, copied in as the core executable.
    void placeTestcore();
    void useRealProcesses();
    // Writes "app_config.json" into the data folder before the manager is made.
    void writeConfigFile(const std::string& json);

    std::string dataDir() const;
    std::string dataFile(const std::string& name) const;
    // Connects and waits until the attempt has ended; true when connected.
    bool connectAndWait(VPNManager& m);
    bool waitIdle(VPNManager& m);

    TempDir exeDir;
    TempDir appData;
    FakePlatform platform;
    ProcessBook book;
    ManagerOptions options;
    std::unique_ptr<VPNManager> manager;
};

}  // namespace orlo::testing
