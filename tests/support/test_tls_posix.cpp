/*
 * Makes a small certificate chain in memory and serves TLS with it. A new CA key signs its own
 * certificate and then the server's; the results leave as PEM text, which the transport loads into
 * one SSL context used for every connection. Certificates are built in a fixed order: fields
 * first, then extensions, then the signature, which covers both. OpenSSL failures that go through
 * check() become exceptions, while a failed handshake only yields a null stream.
 */
#include "support/test_tls_posix.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

#include "support/test_server_transport.h"

namespace orlo::testing {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// These deleters free the OpenSSL objects even when check() throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

// `value` uses OpenSSL's configuration syntax. Values such as "hash" and "keyid" are worked out
// from the two certificates in the context, so the public key and the issuer's own extensions must
// already be set.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so `ext` is freed here in either case, and before check() can
    // throw.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(added, "add extension");
}

// An unsigned certificate for `subjectKey` named `commonName`, issued by `issuer`
// (by itself when issuer is null).
Cert makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer) {
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers start at zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // The counter keeps serials apart when certificates are made within the same second: at time
    // 1000, the first two get 1001 and 1002.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(time(nullptr)));
    // Valid from an hour ago, so that a slightly slow clock does not reject it, until a day from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subjectKey);
    // Points into the certificate, so adding the entry changes the subject directly, and it must
    // not be freed here. X509_set_issuer_name below copies the name it is given.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

// Call this after the last change to the certificate, since the signature covers its contents.
// X509_sign returns the signature's length, hence the test for a positive number.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

std::string toPem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied out before `bio` is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string toPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

class TlsStream : public TestByteStream {
public:
    TlsStream(tcp::socket& socket, ssl::context& ctx) : stream_(socket, ctx) {}
    bool handshake() {
        error_code ec;
        stream_.handshake(ssl::stream_base::server, ec);
        return !ec;
    }
    std::size_t readSome(char* data, std::size_t size, error_code& ec) override {
        return stream_.read_some(asio::buffer(data, size), ec);
    }
    void writeAll(std::string_view data, error_code& ec) override {
        asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    }

private:
    // Holds a reference: the socket stays with the server, which closes it after this stream is
    // gone.
    ssl::stream<tcp::socket&> stream_;
};

class TlsTransport : public TestServerTransport {
public:
    explicit TlsTransport(const TestCertificates& certs) : ctx_(ssl::context::tls_server) {
        // Only the server's certificate is presented; a client has to know the CA already. These
        // calls throw when the PEM text cannot be used.
        ctx_.use_certificate_chain(asio::buffer(certs.certPem));
        ctx_.use_private_key(asio::buffer(certs.keyPem), ssl::context::pem);
    }
    std::string scheme() const override { return "https"; }
    std::unique_ptr<TestByteStream> accept(tcp::socket& socket) override {
        auto stream = std::make_unique<TlsStream>(socket, ctx_);
        if (!stream->handshake()) return nullptr;
        return stream;
    }

private:
    ssl::context ctx_;
};

}  // namespace

TestCertificates makeTestCertificates(const std::string& subjectAltNames) {
    Key caKey = newKey();
    Cert ca = makeCertificate(caKey.get(), "Orlo Test CA", nullptr);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be in place before the server certificate is built, because "keyid" there copies this
    // identifier from the CA.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), caKey.get());

    Key serverKey = newKey();
    Cert server = makeCertificate(serverKey.get(), "Orlo Test Server", ca.get());
    addExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames);
    sign(server.get(), caKey.get());

    return TestCertificates{toPem(ca.get()), toPem(server.get()), toPem(serverKey.get())};
}

std::shared_ptr<TestServerTransport> makeTlsTransport(const TestCertificates& certificates) {
    return std::make_shared<TlsTransport>(certificates);
}

}  // namespace orlo::testing
