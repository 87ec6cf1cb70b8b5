// fetchUrl over https against a local server whose certificate comes from a CA
// made for the test: trusted only when the test adds that CA, and only for the
// names the certificate carries.

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_tls_posix.h"

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
using orlo::testing::TestConnection;
using orlo::testing::TestHttpServer;
using orlo::testing::TestRequest;

// Each test makes its own certificates, starts a TestHttpServer on a TLS transport built from them
// and calls fetchUrl on it; the last one only feeds files to setExtraTrustedCaFile. Whether
// trust() ran before the fetch decides if the server's chain can be verified. That setting is made
// through a free function and is not held by the fixture, so TearDown resets it after each test to
// keep one test's CA out of the next.
class FetchUrlTls : public ::testing::Test {
protected:
    void TearDown() override { setExtraTrustedCaFile(""); }

    // Writes the CA of `certs` to a file and trusts it.
    void trust(const orlo::testing::TestCertificates& certs) {
        // The CA goes through a file because setExtraTrustedCaFile takes a path; dir_ belongs to
        // the fixture, so the file lasts as long as the test.
        orlo::testing::writeFile(dir_.file("ca.pem"), certs.caPem);
        ASSERT_TRUE(setExtraTrustedCaFile(dir_.file("ca.pem")));
    }

    // Echoes the Host header, so a test can check the name and port the client asked for as well
    // as the body.
    static void answer(const TestRequest& req, TestConnection& c) {
        c.reply(200, "{\"used_bytes\":1,\"host\":\"" + req.header("Host") + "\"}");
    }

    orlo::testing::TempDir dir_;
};

TEST_F(FetchUrlTls, TrustedCertificateForTheAddressOrNameIsAccepted) {
    const auto certs = orlo::testing::makeTestCertificates("DNS:localhost,IP:127.0.0.1");
    TestHttpServer server(answer, orlo::testing::makeTlsTransport(certs));
    trust(certs);
    const std::string port = std::to_string(server.port());
    // One certificate serves both rounds: the address matches its IP entry, the name its DNS
    // entry.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto result = fetchUrl("https://" + host + ":" + port + "/api/quota", 8s, 65536);
        EXPECT_TRUE(result.replied) << result.error;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "{\"used_bytes\":1,\"host\":\"" + host + ":" + port + "\"}");
    }
}

TEST_F(FetchUrlTls, UntrustedCertificateIsRefused) {
    const auto certs = orlo::testing::makeTestCertificates("DNS:localhost,IP:127.0.0.1");
    TestHttpServer server(answer, orlo::testing::makeTlsTransport(certs));
    auto result = fetchUrl(server.url("/api/quota"), 8s, 65536);
    EXPECT_FALSE(result.replied);
    // The reason must name TLS, which tells a rejected certificate from, say, a refused
    // connection.
    EXPECT_NE(result.error.find("TLS"), std::string::npos) << result.error;
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(FetchUrlTls, CertificateForAnotherNameIsRefused) {
    const auto certs = orlo::testing::makeTestCertificates("DNS:quota.example,IP:10.9.9.9");
    TestHttpServer server(answer, orlo::testing::makeTlsTransport(certs));
    // With the CA trusted, the names are the only thing left to reject.
    trust(certs);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto result = fetchUrl("https://" + host + ":" + std::to_string(server.port()) + "/", 8s, 65536);
        EXPECT_FALSE(result.replied);
    }
    // The client must give up before it sends any HTTP request.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(FetchUrlTls, RedirectsBetweenHttpsAndHttp) {
    // Declared before the secure server, whose handler refers to it, and so destroyed after it.
    TestHttpServer plain([](const TestRequest&, TestConnection& c) { c.reply(200, "plain end"); });
    const auto certs = orlo::testing::makeTestCertificates("IP:127.0.0.1");
    TestHttpServer secure([&](const TestRequest&, TestConnection& c) {
        c.reply(302, "", {{"Location", plain.url("/end")}});
    }, orlo::testing::makeTlsTransport(certs));
    trust(certs);
    auto result = fetchUrl(secure.url("/start"), 8s, 65536);
    EXPECT_TRUE(result.replied) << result.error;
    EXPECT_EQ(result.body, "plain end");
}

TEST_F(FetchUrlTls, ACaFileThatIsNoPemIsRefused) {
    orlo::testing::writeFile(dir_.file("junk.pem"), "not a certificate\n");
    // The first file exists but holds no certificate, the second was never written; both must be
    // reported as false.
    EXPECT_FALSE(setExtraTrustedCaFile(dir_.file("junk.pem")));
    EXPECT_FALSE(setExtraTrustedCaFile(dir_.file("missing.pem")));
}

}  // namespace
}  // namespace orlo::net
