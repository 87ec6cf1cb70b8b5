// The quota document over https, from a local server whose certificate comes from a
// CA made for the test: stored when trusted, "刷新失败" when not.

#include <gtest/gtest.h>

#include "manager/vpn_manager.h"
#include "net/http_client.h"
#include "support/manager_fixture.h"
#include "support/test_http_server.h"
#include "support/test_tls_posix.h"

namespace orlo {
namespace {

using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

class QuotaHttps : public testing::ManagerFixture {
protected:
    ~QuotaHttps() override {
        manager.reset();
        net::setExtraTrustedCaFile("");
    }
};

TEST_F(QuotaHttps, ADocumentFromATrustedServerIsStoredAnUntrustedOneIsARefreshFailure) {
    const auto certs = testing::makeTestCertificates("IP:127.0.0.1");
    TestHttpServer service([](const TestRequest&, TestConnection& c) { c.reply(200, R"({"used_bytes":7})"); },
                           testing::makeTlsTransport(certs));
    VPNManager& m = makeManager();
    m.updateConfig([&](AppConfig& c) { c.APIBaseURL = service.url(""); });

    m.RefreshQuota();
    EXPECT_EQ(m.Snapshot().QuotaError, "刷新失败");
    EXPECT_FALSE(m.Snapshot().Quota);

    testing::writeFile(appData.file("ca.pem"), certs.caPem);
    ASSERT_TRUE(net::setExtraTrustedCaFile(appData.file("ca.pem")));
    m.RefreshQuota();
    ASSERT_TRUE(m.Snapshot().Quota);
    EXPECT_EQ(*m.Snapshot().Quota, R"({"used_bytes":7})");
    EXPECT_EQ(m.Snapshot().QuotaError, "");
    EXPECT_EQ(service.requests().back().target, "/api/quota");
}

}  // namespace
}  // namespace orlo
