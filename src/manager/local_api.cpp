// The local control API: the control page and the JSON routes it calls, served on an
// ephemeral port of 127.0.0.1 and guarded by the per-run token.
//
// Who can reach it: any process of any user on this machine can connect to the
// port, and a web page in a browser can make the browser send requests to it. The
// token keeps both out (the page route takes it from the URL the program opened,
// the API routes from a header that a cross-site request cannot set without an
// allowed preflight, and no route answers one). The Host check keeps out a page
// that rebinds its own DNS name to 127.0.0.1: its requests carry its name.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/manager_state.h"
#include "manager/vpn_manager.h"
#include "models/json_lenient.h"
#include "models/json_text.h"
#include "models/rule_edit.h"
#include "net/http_server.h"
#include "net/query_string.h"
#include "net/worker_threads.h"
#include "util/log.h"
#include "util/secure_compare.h"

namespace orlo {

// The control page, embedded at build time (generated from assets/ui.html).
extern const std::string_view kEmbeddedPage;

namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr char kListenHost[] = "127.0.0.1";
constexpr char kTokenHeader[] = "X-Local-Token";

// --- The three replies ---------------------------------------------------------------

// `json` is complete, compact JSON text; it goes out followed by one newline, in
// one piece.
void writeJSON(ServerResponse& res, int status, std::string_view json) {
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.status = status;
    res.body.reserve(json.size() + 1);
    res.body.assign(json);
    res.body += '\n';
}

void writeOK(ServerResponse& res) { writeJSON(res, 200, R"({"ok":true})"); }

// A text as a JSON string (quoted and escaped), for the diagnostics actions' replies.
std::string jsonString(const std::string& text) { return json::writeText(nlohmann::json(text)); }

// The diagnostics actions change something outside the program (a window, a file), so
// they take only a POST, which a page elsewhere cannot send with our token anyway.
bool requirePost(const ServerRequest& req, ServerResponse& res) {
    if (req.method == "POST") return true;
    res.setHeader("Allow", "POST");
    writeJSON(res, 405, R"({"ok":false})");
    return false;
}

void writeRefusal(ServerResponse& res) {
    res.status = 403;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = "forbidden\n";
}

void writePage(ServerResponse& res, std::string_view page) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body.assign(page);
}

// --- Request bodies --------------------------------------------------------------------
// One JSON object; anything after the first value is ignored. A missing, empty or
// malformed body, or a member of the wrong type, leaves the zero value.

std::optional<json::Value> readBody(const ServerRequest& req) {
    json::ReadOptions options;
    options.allowTrailing = true;
    return json::parse(req.body, options);
}

std::string readModeBody(const ServerRequest& req) {
    std::string mode;
    if (auto body = readBody(req))
        json::readMembers(*body, {{"mode", [&](const json::Value& v) { json::readText(v, mode); }}});
    return mode;
}

bool readEnabledBody(const ServerRequest& req) {
    bool enabled = false;
    if (auto body = readBody(req))
        json::readMembers(*body, {{"enabled", [&](const json::Value& v) { json::readBool(v, enabled); }}});
    return enabled;
}

RuleEdit readRuleEditBody(const ServerRequest& req) {
    RuleEdit edit;
    if (auto body = readBody(req)) {
        json::readMembers(*body, {
                                     {"action", [&](const json::Value& v) { json::readText(v, edit.action); }},
                                     {"pattern", [&](const json::Value& v) { json::readText(v, edit.pattern); }},
                                     {"ruleAction",
                                      [&](const json::Value& v) { json::readText(v, edit.ruleAction); }},
                                     {"bypassAppleCN",
                                      [&](const json::Value& v) { json::readOptionalBool(v, edit.bypassAppleCN); }},
                                     {"blockQuic",
                                      [&](const json::Value& v) { json::readOptionalBool(v, edit.blockQuic); }},
                                 });
    }
    return edit;
}

// --- Host check ------------------------------------------------------------------------

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Latency tests and quota refreshes run on worker threads that the request does not
// wait for. A token holder can ask for them as fast as it likes, so each kind has one
// worker thread and at most one more run waiting behind the one that runs (a request
// that finds a run waiting adds nothing: that run answers it as well). Tearing the
// server down (which only tests do; the program ends without it) waits for the
// workers, so none touches the manager afterwards.
class BackgroundWork {
public:
    enum Kind { latencyTest, quotaRefresh, kinds };

    void launch(Kind kind, std::function<void()> work) {
        Lane& lane = lanes_[kind];
        if (lane.waiting.exchange(true)) return;  // a run is waiting already
        const bool posted = lane.worker.post([&lane, work = std::move(work)] {
            // Cleared as the run starts: a request that comes while it runs asks for
            // a fresh answer, which this run may already have missed.
            lane.waiting = false;
            work();
        });
        if (!posted) lane.waiting = false;  // no thread to be had: the work is dropped
    }

    void waitAll() {
        for (Lane& lane : lanes_) lane.worker.waitIdle();
    }

private:
    struct Lane {
        std::atomic<bool> waiting{false};
        net::WorkerThreads worker{1};
    };
    Lane lanes_[kinds];
};

}  // namespace

class LocalControlServer {
public:
    LocalControlServer(VPNManager& manager, QuitFn quit) : m_(manager), quit_(std::move(quit)) {
        // The quick routes run on the server's loop; the others may wait for the core,
        // the controller or a registry write and run on a worker thread, so that they
        // never hold up the page's poll of the state.
        routes_ = {
            {"/local/api/state", {&LocalControlServer::state, Runs::onLoop}},
            {"/local/api/toggle", {&LocalControlServer::toggle, Runs::offLoop}},
            {"/local/api/mode", {&LocalControlServer::mode, Runs::offLoop}},
            {"/local/api/tun", {&LocalControlServer::tun, Runs::offLoop}},
            {"/local/api/lan", {&LocalControlServer::lan, Runs::offLoop}},
            {"/local/api/rules", {&LocalControlServer::rules, Runs::offLoop}},
            {"/local/api/connections", {&LocalControlServer::connections, Runs::offLoop}},
            {"/local/api/latency", {&LocalControlServer::latency, Runs::onLoop}},
            {"/local/api/quota", {&LocalControlServer::quota, Runs::onLoop}},
            {"/local/api/autostart", {&LocalControlServer::autostart, Runs::offLoop}},
            {"/local/api/reclaim", {&LocalControlServer::reclaim, Runs::offLoop}},
            {"/local/api/logfolder", {&LocalControlServer::logFolder, Runs::offLoop}},
            {"/local/api/diagnostics", {&LocalControlServer::diagnostics, Runs::offLoop}},
        };
    }

    ~LocalControlServer() {
        server_.reset();  // no request runs after this
        background_.waitAll();
    }

    LocalControlServer(const LocalControlServer&) = delete;
    LocalControlServer& operator=(const LocalControlServer&) = delete;

    // Opens the listener and starts serving; returns the error, empty on success.
    std::string start() {
        std::string error;
        server_ = net::HttpServer::start(
            kListenHost, 0, [this](const ServerRequest& req, ServerResponse& res) { dispatch(req, res); }, {},
            error);
        return server_ ? std::string() : error;
    }

    std::string url() const { return "http://" + server_->address() + "/?token=" + m_.authNonce(); }

private:
    using Action = void (LocalControlServer::*)(const ServerRequest&, ServerResponse&);
    enum class Runs { onLoop, offLoop };
    struct Route {
        Action action;
        Runs runs;
    };

    // On the server's loop: the checks, the page and the quick routes here, the
    // others handed to a worker once the request has passed the checks.
    void dispatch(const ServerRequest& req, ServerResponse& res) {
        if (!hostAllowed(req.header("Host"), req.localAddress)) return writeRefusal(res);
        const auto route = routes_.find(req.path);
        if (route == routes_.end()) return page(req, res);
        if (!requireToken(res, req)) return;
        const Action action = route->second.action;
        if (route->second.runs == Runs::onLoop) return (this->*action)(req, res);
        res.runOffLoop([this, action](const ServerRequest& r, ServerResponse& s) { (this->*action)(r, s); });
    }

    // Only the listener's own address ("127.0.0.1:<port>" or "localhost:<port>"): a
    // page that rebinds its DNS name to 127.0.0.1 sends its own name here. Host names
    // compare without regard to case.
    static bool hostAllowed(std::string_view host, std::string_view listener) {
        if (host == listener) return true;
        const std::string_view port = listener.substr(listener.rfind(':'));
        return host.size() > port.size() && host.ends_with(port) &&
               equalsIgnoringAsciiCase(host.substr(0, host.size() - port.size()), "localhost");
    }

    // The API routes' guard: the token from the header, or the refusal.
    bool requireToken(ServerResponse& res, const ServerRequest& req) {
        if (constantTimeEquals(req.header(kTokenHeader), m_.authNonce())) return true;
        writeRefusal(res);
        return false;
    }

    // Every path that is not an API path: the page, for the token in the query.
    void page(const ServerRequest& req, ServerResponse& res) {
        if (constantTimeEquals(net::firstQueryValue(req.query, "token"), m_.authNonce()))
            writePage(res, kEmbeddedPage);
        else
            writeRefusal(res);
    }

    void state(const ServerRequest&, ServerResponse& res) { writeJSON(res, 200, *m_.StateReply()); }

    // Reads the flag, lets go of the lock, then acts on what it read.
    void toggle(const ServerRequest&, ServerResponse& res) {
        if (m_.connected())
            m_.Disconnect();
        else
            m_.Connect(quit_);
        writeOK(res);
    }

    void mode(const ServerRequest& req, ServerResponse& res) {
        m_.SwitchMode(readModeBody(req));
        writeOK(res);
    }

    void tun(const ServerRequest& req, ServerResponse& res) {
        m_.ToggleTun(readEnabledBody(req), quit_);
        writeOK(res);
    }

    void lan(const ServerRequest&, ServerResponse& res) {
        m_.updateConfig([](AppConfig& c) { c.AllowLan = !c.AllowLan; });
        m_.ReloadRules();
        writeOK(res);
    }

    // The edit under the lock, then the save and reload, also when nothing changed.
    void rules(const ServerRequest& req, ServerResponse& res) {
        const RuleEdit edit = readRuleEditBody(req);
        m_.updateConfig([&](AppConfig& c) { applyRuleEdit(c, edit); });
        m_.ReloadRules();
        writeOK(res);
    }

    void connections(const ServerRequest&, ServerResponse& res) {
        const auto items = m_.FetchConnections();
        writeJSON(res, 200, R"({"connections":)" + EncodeConnectionItems(items) + "}");
    }

    void latency(const ServerRequest&, ServerResponse& res) {
        background_.launch(BackgroundWork::latencyTest, [this] { m_.TestLatency(); });
        writeOK(res);
    }

    void quota(const ServerRequest&, ServerResponse& res) {
        background_.launch(BackgroundWork::quotaRefresh, [this] { m_.RefreshQuota(); });
        writeOK(res);
    }

    // The outcome of the registry write is not reported; the state shows it.
    void autostart(const ServerRequest& req, ServerResponse& res) {
        m_.platform().setLaunchAtLogin(readEnabledBody(req), m_.exePath());
        writeOK(res);
    }

    // The "重新接管" button: the program's proxy switched on again over the setting that
    // took it over (a registry write: off the loop).
    void reclaim(const ServerRequest&, ServerResponse& res) {
        m_.ReclaimSystemProxy();
        writeOK(res);
    }

    // Explorer at the log folder; the page shows the folder's path in any case (on
    // Linux, which starts no file manager, that is all it does).
    void logFolder(const ServerRequest& req, ServerResponse& res) {
        if (!requirePost(req, res)) return;
        const std::string folder = log::folder();
        const bool opened = !folder.empty() && m_.platform().openFolder(folder);
        if (folder.empty()) log::warn("log folder asked for, but no log is open");
        writeJSON(res, 200,
                  std::string(R"({"ok":)") + (folder.empty() ? "false" : "true") + R"(,"path":)" +
                      jsonString(folder) + R"(,"opened":)" + (opened ? "true" : "false") + "}");
    }

    void diagnostics(const ServerRequest& req, ServerResponse& res) {
        if (!requirePost(req, res)) return;
        const DiagnosticsResult result = exportOnce();
        if (result.error.empty()) writeJSON(res, 200, R"({"ok":true,"path":)" + jsonString(result.path) + "}");
        else writeJSON(res, 200, R"({"ok":false,"error":)" + jsonString(result.error) + "}");
    }

    // One export at a time: a request that comes while one runs waits for that one
    // and answers with its outcome, so a second click makes no second zip.
    DiagnosticsResult exportOnce() {
        std::unique_lock lock(exportMu_);
        if (exporting_) {
            log::info("diagnostics: an export runs; this request waits for it");
            const std::uint64_t running = exportsDone_;
            exportDone_.wait(lock, [&] { return exportsDone_ != running; });
            return lastExport_;
        }
        exporting_ = true;
        lock.unlock();
        DiagnosticsResult result;
        try {
            result = m_.ExportDiagnostics();
        } catch (...) {
            result.error = "导出诊断信息失败";
        }
        lock.lock();
        exporting_ = false;
        ++exportsDone_;
        lastExport_ = result;
        exportDone_.notify_all();
        return result;
    }

    VPNManager& m_;
    const QuitFn quit_;
    // The export in progress and the outcome of the last one, guarded by exportMu_.
    std::mutex exportMu_;
    std::condition_variable exportDone_;
    bool exporting_ = false;
    std::uint64_t exportsDone_ = 0;
    DiagnosticsResult lastExport_;
    std::map<std::string, Route, std::less<>> routes_;
    BackgroundWork background_;
    // Last: destroyed (and its threads joined) before anything the requests use.
    std::unique_ptr<net::HttpServer> server_;
};

VPNManager::LocalUI VPNManager::StartLocalUI(const QuitFn& quit) {
    if (localUI_) return {localUI_->url(), {}};
    if (kEmbeddedPage.empty()) return {{}, "the control page is missing from the program"};
    auto server = std::make_shared<LocalControlServer>(*this, quit);
    std::string error = server->start();
    if (!error.empty()) return {{}, error};
    localUI_ = std::move(server);
    return {localUI_->url(), {}};
}

}  // namespace orlo
