// One GET of fetchUrl on Linux: Beast over a TCP socket, or over OpenSSL for https.
// The server's certificate is checked against the system's trust store (plus the CA
// file a test may add) and against the URL's host name or IP address.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "net/asio_steps.h"
#include "net/fetch_hop.h"
#include "net/http_client.h"

namespace orlo::net {

namespace {

std::mutex gTrustMu;
std::string gExtraCaFile;  // guarded by gTrustMu

std::string extraCaFile() {
    std::lock_guard lock(gTrustMu);
    return gExtraCaFile;
}

}  // namespace

bool setExtraTrustedCaFile(const std::string& pemPath) {
    if (!pemPath.empty()) {
        std::ifstream in(pemPath);
        std::string firstLine;
        if (!in || !std::getline(in, firstLine) || firstLine.find("-----BEGIN") == std::string::npos) return false;
    }
    std::lock_guard lock(gTrustMu);
    gExtraCaFile = pemPath;
    return true;
}

namespace detail {

namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;

std::string describe(const error_code& ec) {
    if (ec == asio::error::timed_out) return "timed out";
    return ec.message();
}

FetchHop failedHop(const std::string& stage, const error_code& ec) {
    FetchHop hop;
    hop.error = stage + ": " + describe(ec);
    return hop;
}

// Sends the request, reads the head, and the body up to maxBody unless the reply
// is a redirect to follow. Works on a plain socket and on a TLS stream alike.
template <class Stream>
FetchHop getOnce(StepRunner& steps, Stream& stream, const Url& url, Clock::time_point deadline,
                  std::size_t maxBody) {
    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, url.hostHeader());
    req.keep_alive(false);
    error_code ec = steps.run([&](auto handler) { http::async_write(stream, req, std::move(handler)); }, deadline);
    if (ec) return failedHop("write", ec);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    ec = steps.run([&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); },
                   deadline);
    if (ec) return failedHop("read", ec);

    FetchHop hop;
    hop.replied = true;
    hop.status = static_cast<int>(parser.get().result_int());
    if (auto it = parser.get().find(http::field::location); it != parser.get().end())
        hop.location = std::string(it->value());
    if (isRedirectStatus(hop.status) && !hop.location.empty()) return hop;

    char chunk[16 * 1024];
    while (!parser.is_done() && hop.body.size() < maxBody) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        ec = steps.run([&](auto handler) { http::async_read_some(stream, buffer, parser, std::move(handler)); },
                       deadline);
        const std::size_t got = sizeof chunk - parser.get().body().size;
        hop.body.append(chunk, std::min(got, maxBody - hop.body.size()));
        // A failure or the deadline ends the body; what was read counts.
        if (ec && ec != http::error::need_buffer) break;
    }
    return hop;
}

// Settings an SSL handle copies from its context when it is made: set them first.
std::optional<std::string> prepareContext(ssl::context& ctx) {
    error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.set_default_verify_paths(ec);
    if (ec) return "trust store: " + ec.message();
    if (const std::string extra = extraCaFile(); !extra.empty()) {
        ctx.load_verify_file(extra, ec);
        if (ec) return "extra CA file: " + ec.message();
    }
    return std::nullopt;
}

// The name the certificate must carry, and SNI for a host name.
std::optional<std::string> prepareStream(ssl::stream<tcp::socket&>& stream, const Url& url) {
    SSL* handle = stream.native_handle();
    error_code notAddress;
    asio::ip::make_address(url.host, notAddress);
    if (!notAddress) {
        // An address is checked against the certificate's IP entries; SNI carries no address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) != 1)
            return "bad IP address for TLS";
    } else if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 ||
               SSL_set1_host(handle, url.host.c_str()) != 1) {
        return "bad host name for TLS";
    }
    return std::nullopt;
}

FetchHop tlsFailure(const std::string& problem) {
    FetchHop hop;
    hop.error = problem;
    return hop;
}

}  // namespace

FetchHop fetchOnce(const Url& url, Clock::time_point deadline, std::size_t maxBody) {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket socket(ioc);
    StepRunner steps(ioc, [&] {
        resolver.cancel();
        closeQuietly(socket);
    });
    if (error_code ec = connectTo(steps, resolver, socket, url.host, url.port, deadline))
        return failedHop("connect", ec);
    if (!url.https()) return getOnce(steps, socket, url, deadline, maxBody);

    ssl::context ctx(ssl::context::tls_client);
    if (auto problem = prepareContext(ctx)) return tlsFailure(*problem);
    ssl::stream<tcp::socket&> stream(socket, ctx);
    if (auto problem = prepareStream(stream, url)) return tlsFailure(*problem);
    error_code ec = steps.run(
        [&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); }, deadline);
    if (ec) return failedHop("TLS handshake", ec);
    return getOnce(steps, stream, url, deadline, maxBody);
}

}  // namespace detail

}  // namespace orlo::net
