// Quota refreshes against a local stand-in for the service: what is stored, what is
// kept, and the text the page shows for each kind of failure.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "manager/manager_state.h"
#include "manager/vpn_manager.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "support/test_http_server.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::waitUntil;

const std::string kDocument =
    R"({"used_bytes":1024,"quota_bytes":107374182400,"remaining_bytes":107374181376,"reset_day":1,"days_remaining":12})";

class Quota : public ManagerFixture {
protected:
    Quota()
        : service([this](const TestRequest& r, TestConnection& c) {
              Handler h;
              {
                  std::lock_guard lock(mu);
                  h = handler;
              }
              h(r, c);
          }) {}
    ~Quota() override { manager.reset(); }  // before the service goes

    using Handler = std::function<void(const TestRequest&, TestConnection&)>;
    void serve(Handler h) {
        std::lock_guard lock(mu);
        handler = std::move(h);
    }
    void serveStatus(int status, std::string body) {
        serve([status, body](const TestRequest&, TestConnection& c) { c.reply(status, body); });
    }
    VPNManager& managerFor(const std::string& base) {
        VPNManager& m = makeManager();
        m.updateConfig([&](AppConfig& c) { c.APIBaseURL = base; });
        return m;
    }
    VPNManager& managerForService() { return managerFor("http://127.0.0.1:" + std::to_string(service.port())); }
    static std::string stored(VPNManager& m) {
        const auto q = m.Snapshot().Quota;
        return q ? *q : std::string("<none>");
    }

    std::mutex mu;
    Handler handler = [](const TestRequest&, TestConnection& c) { c.reply(200, kDocument); };
    TestHttpServer service;
};

TEST_F(Quota, AGoodReplyIsStoredAsReceivedAndReachesTheState) {
    VPNManager& m = managerForService();
    m.RefreshQuota();
    EXPECT_EQ(stored(m), kDocument);
    EXPECT_EQ(m.Snapshot().QuotaError, "");
    const auto state = nlohmann::json::parse(EncodeManagerState(m.Snapshot()));
    EXPECT_EQ(state["quota"], nlohmann::json::parse(kDocument));

    ASSERT_EQ(service.requestCount(), 1);
    const TestRequest r = service.requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/quota");
    // The service gets no header of ours, least of all the controller's secret.
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_FALSE(r.hasHeader("X-Local-Token"));
}

struct FailureCase {
    const char* name;
    int status;
    std::string body;
    const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QuotaFailures : public Quota, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QuotaFailures, SetTheirTextKeepThePreviousDocumentAndAGoodReplyClearsIt) {
    const FailureCase& c = GetParam();
    VPNManager& m = managerForService();
    m.RefreshQuota();
    ASSERT_EQ(stored(m), kDocument);

    serveStatus(c.status, c.body);
    m.RefreshQuota();
    ManagerState s = m.Snapshot();
    EXPECT_EQ(s.QuotaError, c.error);
    EXPECT_EQ(stored(m), kDocument);
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_EQ(s.StatusMessage, "未连接");
    // The state reply stays valid JSON with the old document in it.
    EXPECT_EQ(nlohmann::json::parse(EncodeManagerState(s))["quota"]["used_bytes"], 1024);

    serveStatus(200, R"({"used_bytes":2})");
    m.RefreshQuota();
    EXPECT_EQ(stored(m), R"({"used_bytes":2})");
    EXPECT_EQ(m.Snapshot().QuotaError, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, QuotaFailures,
                         ::testing::Values(FailureCase{"NotFound", 404, R"({"used_bytes":5})", "流量接口异常"},
                                           FailureCase{"ServerError", 500, "oops", "流量接口异常"},
                                           FailureCase{"OkButNotJson", 200, "<html>quota</html>", "流量接口异常"},
                                           FailureCase{"OkButTwoValues", 200, "{} {}", "流量接口异常"},
                                           FailureCase{"OkButEmpty", 200, "", "流量接口异常"},
                                           FailureCase{"OkButBadUtf8", 200, "\"\xff\"", "流量接口异常"},
                                           // One mark is dropped; a second one is no JSON.
                                           FailureCase{"OkButTwoByteOrderMarks", 200,
                                                       "\xEF\xBB\xBF\xEF\xBB\xBF{\"used_bytes\":5}", "流量接口异常"},
                                           // A NUL byte is not the end of the body.
                                           FailureCase{"OkButNulAfterTheDocument", 200,
                                                       std::string("{\"used_bytes\":5}\0junk", 21), "流量接口异常"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quota, AnUnreachableServiceIsARefreshFailure) {
    const testing::RefusingPort refusing;
    VPNManager& m = managerForService();
    m.RefreshQuota();
    m.updateConfig([&](AppConfig& c) { c.APIBaseURL = "http://127.0.0.1:" + std::to_string(refusing.port()); });
    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "刷新失败");
    EXPECT_EQ(stored(m), kDocument);
}

TEST_F(Quota, ABaseThatMakesNoUrlIsARefreshFailureAndTouchesNothingElse) {
    VPNManager& m = managerForService();
    m.RefreshQuota();
    for (const char* base : {"ftp://127.0.0.1:1", "http://", "http://127.0.0.1:99999", "http://exa mple"}) {
        m.updateConfig([&](AppConfig& c) { c.APIBaseURL = base; });
        const ManagerState before = m.Snapshot();
        m.RefreshQuota();
        const ManagerState after = m.Snapshot();
        EXPECT_EQ(after.QuotaError, "刷新失败") << base;
        EXPECT_EQ(stored(m), kDocument) << base;
        EXPECT_EQ(after.StatusMessage, before.StatusMessage);
        EXPECT_EQ(after.ErrorMessage, before.ErrorMessage);
    }
    EXPECT_EQ(service.requestCount(), 1);
}

TEST_F(Quota, OnlyTheFirst64KiBOfTheBodyCount) {
    VPNManager& m = managerForService();
    // A document padded with white space past the limit: its first 65536 bytes are
    // still one JSON value and are stored.
    const std::string padded = kDocument + std::string(70000, ' ');
    serveStatus(200, padded);
    m.RefreshQuota();
    EXPECT_EQ(stored(m), padded.substr(0, 65536));
    EXPECT_EQ(m.Snapshot().QuotaError, "");

    // A document cut at the limit is no JSON value: the previous one stays.
    serveStatus(200, "{\"note\":\"" + std::string(70000, 'x') + "\"}");
    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "流量接口异常");
    EXPECT_EQ(stored(m), padded.substr(0, 65536));
}

TEST_F(Quota, AByteOrderMarkIsDroppedSoTheStateStaysJson) {
    VPNManager& m = managerForService();
    serveStatus(200, "\xEF\xBB\xBF" + kDocument);
    m.RefreshQuota();
    EXPECT_EQ(stored(m), kDocument);
    EXPECT_NO_THROW(nlohmann::json::parse(EncodeManagerState(m.Snapshot())));
}

TEST_F(Quota, RedirectsAreFollowedUpToTen) {
    // /api/quota -> /hop/1 -> ... -> /hop/N, which answers with the document.
    std::atomic<int> hops{10};
    serve([&](const TestRequest& r, TestConnection& c) {
        const int n = r.target == "/api/quota" ? 0 : std::stoi(r.target.substr(5));
        if (n < hops) {
            c.reply(302, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
        } else {
            c.reply(200, "{\"hops\":" + std::to_string(n) + "}");
        }
    });
    VPNManager& m = managerForService();
    m.RefreshQuota();
    EXPECT_EQ(stored(m), R"({"hops":10})");
    EXPECT_EQ(service.requestCount(), 11);

    hops = 11;
    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "刷新失败");
    EXPECT_EQ(stored(m), R"({"hops":10})");
}

TEST_F(Quota, AServiceThatStallsRunsIntoTheTimeOut) {
    options.quotaTimeout = 300ms;
    VPNManager& m = managerForService();
    m.RefreshQuota();

    // Accepted, then silence: no reply at all.
    serve([](const TestRequest&, TestConnection& c) { c.stall(); });
    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "刷新失败");
    EXPECT_EQ(stored(m), kDocument);

    // Headers and half a body, then silence: the time-out covers the body too. The
    // reply came, and the part read is what counts: no JSON value, so not stored.
    serve([](const TestRequest&, TestConnection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"used_bytes\":");
        c.stall();
    });
    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "流量接口异常");
    EXPECT_EQ(stored(m), kDocument);
}

TEST_F(Quota, TheLoopRefreshesAtOnceAndThenEveryPeriodWhileDisconnected) {
    options.quotaPeriod = 50ms;
    VPNManager& m = managerForService();
    ASSERT_TRUE(ManagerTestAccess::runQuotaLoop(m));
    ASSERT_TRUE(waitUntil([&] { return service.requestCount() >= 4; }));
    EXPECT_EQ(stored(m), kDocument);
    EXPECT_FALSE(m.Snapshot().IsConnected);
    // Dropping the manager ends the loop (the fixture does it; it must not hang).
}

}  // namespace
}  // namespace orlo
