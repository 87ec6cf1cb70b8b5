#pragma once
// TLS for TestHttpServer on Linux: a throwaway CA and a server certificate made at
// test time with OpenSSL, and the transport that serves with them.

#include <memory>
#include <string>

#include "support/test_http_server.h"

namespace orlo::testing {

struct TestCertificates {
    std::string caPem;    // the CA certificate a client must trust
    std::string certPem;  // the server certificate, signed by the CA
    std::string keyPem;   // the server's private key
};

// A fresh CA and a server certificate for `subjectAltNames`, written the OpenSSL
// way, e.g. "DNS:localhost,IP:127.0.0.1". Throws when OpenSSL fails.
TestCertificates makeTestCertificates(const std::string& subjectAltNames);

// A transport that makes TestHttpServer speak https with these certificates.
std::shared_ptr<TestServerTransport> makeTlsTransport(const TestCertificates& certificates);

}  // namespace orlo::testing
