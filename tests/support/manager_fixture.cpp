/*
 * Sets up a VPN manager for tests with a fake platform, pretend or real core processes and a
 * pretend controller over HTTP. The manager's process starts go through the platform's hook into
 * the ProcessBook, which keeps a share of each process so that tests can inspect or end it later.
 * FakeController answers requests from canned replies that tests can change while it runs. A test
 * adjusts options and files first, then calls makeManager, because the options are handed over at
 * that moment.
 */
#include "support/manager_fixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "util/paths.h"

namespace orlo::testing {

using namespace std::chrono_literals;

// Polls every 5 ms on the caller's thread. The condition is checked before the clock, so even a
// limit of 0 gets one check.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// --- FakeCoreProcess -------------------------------------------------------------

void FakeCoreProcess::terminate() {
    std::lock_guard lock(mu_);
    // A process that already ended by itself keeps terminated_ false, so a test can tell the two
    // endings apart.
    if (ended_) return;
    terminated_ = true;
    // After dieSlowly the request is only noted: terminated() is true while ended() stays false
    // until finishDying or exitByItself.
    if (!slow_) ended_ = true;
    cv_.notify_all();
}

// Has to come before terminate() to matter; an ended process stays ended.
void FakeCoreProcess::dieSlowly() {
    std::lock_guard lock(mu_);
    slow_ = true;
}

void FakeCoreProcess::finishDying() {
    std::lock_guard lock(mu_);
    slow_ = false;
    // Without an earlier terminate() the process lives on, and a later one ends it at once.
    if (terminated_) ended_ = true;
    cv_.notify_all();
}

void FakeCoreProcess::exitByItself() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

void FakeCoreProcess::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
}

bool FakeCoreProcess::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool FakeCoreProcess::terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
}

bool FakeCoreProcess::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

// --- ProcessBook -------------------------------------------------------------------

namespace {

// Hands the manager a process the book also keeps.
class SharedChild final : public ChildProcess {
public:
    // Destroying this wrapper gives up one share only; the book's share keeps the process object
    // alive.
    explicit SharedChild(std::shared_ptr<ChildProcess> inner) : inner_(std::move(inner)) {}
    void terminate() override { inner_->terminate(); }
    void wait() override { inner_->wait(); }
    bool waitFor(std::chrono::milliseconds timeout) override { return inner_->waitFor(timeout); }
    long long id() const override { return inner_->id(); }
    std::optional<long long> exitStatus() override { return inner_->exitStatus(); }

private:
    std::shared_ptr<ChildProcess> inner_;
};

}  // namespace

std::unique_ptr<ChildProcess> ProcessBook::startReal(const ProcessSpec& spec, std::string& error) {
    std::shared_ptr<ChildProcess> process = startHiddenProcess(spec, error);
    std::lock_guard lock(mu_);
    // Kept even when the start failed, so specs() can be longer than the list of processes and
    // their indexes need not match.
    specs_.push_back(spec);
    if (!process) return nullptr;
    processes_.push_back(process);
    return std::make_unique<SharedChild>(process);
}

std::unique_ptr<ChildProcess> ProcessBook::startFake(const ProcessSpec& spec) {
    auto process = std::make_shared<FakeCoreProcess>();
    std::lock_guard lock(mu_);
    specs_.push_back(spec);
    processes_.push_back(process);
    lastFake_ = process;
    return std::make_unique<SharedChild>(process);
}

// Works on a copy so that mu_ is free during the waits and other threads can still use the book,
// for instance to reach lastFake(). All are told to end before the first wait, so they die side by
// side. A fake set to die slowly blocks this until finishDying is called. Ended processes stay in
// the list and still count in started().
void ProcessBook::killAll() {
    std::vector<std::shared_ptr<ChildProcess>> all;
    {
        std::lock_guard lock(mu_);
        all = processes_;
    }
    for (auto& p : all) p->terminate();
    for (auto& p : all) p->wait();
}

bool ProcessBook::allEnded(std::chrono::milliseconds limit) const {
    std::vector<std::shared_ptr<ChildProcess>> all;
    {
        std::lock_guard lock(mu_);
        all = processes_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One deadline covers them all: with a limit of 100 ms, if the first takes 60, the second gets
    // 40. Once time is up the wait is 0, which still accepts a process that has already ended.
    for (auto& p : all) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!p->waitFor(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

std::vector<ProcessSpec> ProcessBook::specs() const {
    std::lock_guard lock(mu_);
    return specs_;
}

std::shared_ptr<FakeCoreProcess> ProcessBook::lastFake() const {
    std::lock_guard lock(mu_);
    return lastFake_;
}

long long ProcessBook::processId(std::size_t index) const {
    std::lock_guard lock(mu_);
    // The index counts successful starts from 0; beyond the last one the answer is 0.
    return index < processes_.size() ? processes_[index]->id() : 0;
}

int ProcessBook::started() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(processes_.size());
}

// --- FakeController ----------------------------------------------------------------

namespace {

// "/connections?x=1" gives "/connections"; without a "?" find returns npos and substr keeps the
// whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

const TestHeaders kJson{{"Content-Type", "application/json"}};

}  // namespace

FakeController::FakeController() : server_([this](const TestRequest& r, TestConnection& c) { handle(r, c); }) {}

void FakeController::setVersionStatus(int status) {
    std::lock_guard lock(mu_);
    versionStatus_ = status;
}

// The name must be spelled as it stands in the request path, since handle compares it without
// decoding.
void FakeController::setDelayReply(const std::string& proxyName, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    delays_[proxyName] = {status, body};
}

void FakeController::setConnectionsBody(const std::string& body) {
    std::lock_guard lock(mu_);
    connectionsBody_ = body;
}

// The key is method, blank and path without the query, such as "GET /version"; setStalling and
// setReply use the same form.
void FakeController::setSilent(const std::string& methodAndPath) {
    std::lock_guard lock(mu_);
    silent_.insert(methodAndPath);
}

void FakeController::setStalling(const std::string& methodAndPath) {
    std::lock_guard lock(mu_);
    stalling_.insert(methodAndPath);
}

void FakeController::setReply(const std::string& methodAndPath, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    replies_[methodAndPath] = {status, body};
}

// Drops only the per-request overrides. The version status, delays, connections body and traffic
// handler stay as set.
void FakeController::clearFaults() {
    std::lock_guard lock(mu_);
    silent_.clear();
    stalling_.clear();
    replies_.clear();
}

// Applies to streams opened from now on; a running one keeps the handler it was given.
void FakeController::setTraffic(TrafficHandler handler) {
    std::lock_guard lock(mu_);
    traffic_ = std::move(handler);
}

std::vector<std::string> FakeController::requestLines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

std::vector<std::string> FakeController::linesFor(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (pathOf(r.target) == path) out.push_back(r.method + " " + r.target);
    return out;
}

// Overrides come first, in the order silent, stalling, set reply; only then the built-in answers.
// What an answer needs is copied under mu_ and the lock released before the connection is used, so
// a slow or stalled request does not hold up the setters or other requests.
void FakeController::handle(const TestRequest& request, TestConnection& connection) {
    const std::string path = pathOf(request.target);
    std::unique_lock lock(mu_);
    // Returns without touching the connection, unlike the stalling case below.
    if (silent_.count(request.method + " " + path)) return;
    if (stalling_.count(request.method + " " + path)) {
        lock.unlock();
        connection.stall();
        return;
    }
    if (const auto it = replies_.find(request.method + " " + path); it != replies_.end()) {
        // A copy, because clearFaults may empty the map once the lock is gone.
        const auto reply = it->second;
        lock.unlock();
        connection.reply(reply.first, reply.second, kJson);
        return;
    }
    if (path == "/version") {
        const int status = versionStatus_;
        lock.unlock();
        // Any status but 200 goes out with an empty body.
        connection.reply(status, status == 200 ? R"({"meta":true,"version":"test"})" "\n" : "", kJson);
        return;
    }
    if (path == "/traffic") {
        // Streams are numbered from 1, so a handler can treat a reconnect differently from the
        // first stream.
        const int number = ++trafficStreams_;
        TrafficHandler traffic = traffic_;
        lock.unlock();
        if (traffic) {
            traffic(number, connection);
        } else {
            connection.stall();
        }
        return;
    }
    if (path == "/connections") {
        const std::string body = connectionsBody_;
        lock.unlock();
        // As the core: DELETE closes every connection and says nothing.
        if (request.method == "DELETE") connection.reply(204, "");
        else connection.reply(200, body, kJson);
        return;
    }
    const std::string delayPrefix = "/proxies/";
    const std::string delaySuffix = "/delay";
    // For "/proxies/PROXY/delay", 20 characters, the prefix takes 9 and the suffix 6, which leaves
    // the 5 of "PROXY".
    if (path.rfind(delayPrefix, 0) == 0 && path.size() > delaySuffix.size() &&
        path.compare(path.size() - delaySuffix.size(), delaySuffix.size(), delaySuffix) == 0) {
        const std::string name =
            path.substr(delayPrefix.size(), path.size() - delayPrefix.size() - delaySuffix.size());
        const auto it = delays_.find(name);
        const auto reply =
            it != delays_.end() ? it->second : std::make_pair(404, std::string(R"({"message":"Resource not found"})"));
        lock.unlock();
        connection.reply(reply.first, reply.second, kJson);
        return;
    }
    // Whatever has no answer above is accepted with an empty 204.
    lock.unlock();
    connection.reply(204, "");
}

// --- the fixture -----------------------------------------------------------------

std::string testcorePath() {
#ifdef _WIN32
    const char* name = "testcore.exe";
#else
    const char* name = "testcore";
#endif
    // Looks beside the running test program, so it asks the real platform and not the fake one.
    return joinPath(parentFolder(systemPlatform().executablePath()), name);
}

// Creates no manager, so a test can still change options, hooks and files. The hooks capture this,
// so the fixture must stay where it was built.
ManagerFixture::ManagerFixture() {
    platform.exePath = joinPath(exeDir.path(), "OrloVPN");
    platform.appData = appData.path();
    options.exePathOverride = platform.exePath;
    options.appDataOverride = appData.path();
    options.appDataOverrideSet = true;
    options.startQuotaLoop = false;
    options.controllerAttempts = 50;
    options.controllerAttemptTimeout = 500ms;
    options.controllerPause = 20ms;
    options.tunSwitchPause = 10ms;
    options.trafficReconnectPause = 50ms;
    options.quotaTimeout = 2000ms;
    // Nothing listens on port 1 of the loopback: quota refreshes fail at once.
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1"})");
    // Starts are pretend by default and always succeed; useRealProcesses swaps this hook.
    platform.startHiddenImpl = [this](const ProcessSpec& spec, std::string&) { return book.startFake(spec); };
    platform.killOrphanCoreImpl = [this] { book.killAll(); };
}

ManagerFixture::~ManagerFixture() {
    // The manager goes first, while the platform and the processes it uses still exist. killAll
    // then ends what is left and waits for it, so a fake still dying slowly must be finished
    // before this point.
    manager.reset();
    book.killAll();
}

VPNManager& ManagerFixture::makeManager() {
    // On a second call the new manager is built before the old one is replaced, and references
    // returned earlier become invalid.
    manager = NewVPNManager(platform, options);
    // Drops what was recorded up to here, so tests see only calls made after construction.
    platform.clearCalls();
    return *manager;
}

VPNManager& ManagerFixture::makeManagerFor(const FakeController& controller) {
    // Must be set before the manager is made; it stays set for later makeManager calls.
    options.controllerPort = controller.port();
    return makeManager();
}

// Enough where only the file's presence counts; real starts need placeTestcore.
void ManagerFixture::placeCoreFile() { writeFile(exeDir.file(kCoreExeName), "not a real program"); }

void ManagerFixture::placeTestcore() {
    std::filesystem::copy_file(fsPath(testcorePath()), fsPath(exeDir.file(kCoreExeName)),
                               std::filesystem::copy_options::overwrite_existing);
}

// Affects later starts only. Real processes are kept in the book too, so the destructor ends them
// as well.
void ManagerFixture::useRealProcesses() {
    platform.startHiddenImpl = [this](const ProcessSpec& spec, std::string& error) {
        return book.startReal(spec, error);
    };
}

void ManagerFixture::writeConfigFile(const std::string& json) {
    // The constructor writes the config before any manager exists, so the folder is made here.
    std::filesystem::create_directories(fsPath(dataDir()));
    writeFile(dataFile("app_config.json"), json);
}

std::string ManagerFixture::dataDir() const { return joinPath(appData.path(), "OrloVPN"); }
std::string ManagerFixture::dataFile(const std::string& name) const { return joinPath(dataDir(), name); }

bool ManagerFixture::waitIdle(VPNManager& m) {
    return waitUntil([&] { return !m.Snapshot().IsBusy; });
}

bool ManagerFixture::connectAndWait(VPNManager& m) {
    m.Connect(nullptr);
    // False both when the wait runs out and when the manager comes to rest without a connection.
    // It relies on IsBusy being set by the time Connect returns, or waitIdle would stop at once.
    return waitIdle(m) && m.Snapshot().IsConnected;
}

}  // namespace orlo::testing
