#include "controller_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <thread>

#include "util/detached_thread.h"

namespace testcore {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct ControllerServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
};

namespace {

CoreRequest toCoreRequest(const http::request<http::string_body>& req) {
    CoreRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    return out;
}

void writeReply(tcp::socket& socket, const CoreReply& reply, bool keepAlive, error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    res.body() = reply.body;
    res.keep_alive(keepAlive);
    // Like Go's server, a 204 carries no Content-Length.
    if (reply.status != 204) res.prepare_payload();
    http::write(socket, res, ec);
}

// A wedged core: the connection stays open and nothing more is sent on it.
[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Like the real core: nothing until the first interval has passed, then the head
// together with the first line, then one line per interval until the client leaves.
void streamTraffic(tcp::socket& socket, Controller& controller) {
    const auto interval = controller.knobs().trafficInterval;
    long long upTotal = 0;
    long long downTotal = 0;
    std::this_thread::sleep_for(interval);
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> head{res};
    error_code ec;
    http::write_header(socket, head, ec);
    for (std::size_t i = 0; !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(interval);
        if (controller.wedged()) hang();
        const std::string line = controller.trafficLine(i, upTotal, downTotal) + "\n";
        asio::write(socket, http::make_chunk(asio::buffer(line)), ec);
    }
}

void serve(tcp::socket socket, Controller& controller, RequestLog& log) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        const auto received = std::chrono::steady_clock::now();
        const CoreRequest request = toCoreRequest(parser.get());
        log.append({request.method, request.target, request.headers, request.body, received});
        if (controller.wedged()) hang();
        const CoreReply reply = controller.handle(request);
        if (reply.wait.count() > 0) std::this_thread::sleep_for(reply.wait);
        if (reply.hangUp) break;
        if (reply.traffic) {
            streamTraffic(socket, controller);
            break;
        }
        const bool keepAlive = parser.get().keep_alive();
        writeReply(socket, reply, keepAlive, ec);
        if (ec || !keepAlive) break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

ControllerServer::ControllerServer(Controller& controller, RequestLog& log)
    : controller_(controller), log_(log), impl_(std::make_unique<Impl>()) {}

ControllerServer::~ControllerServer() = default;

int ControllerServer::listen(int port, std::string& error) {
    // Only ever the loopback address, whatever the document asks for.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    error_code ec;
    impl_->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // On Windows this option would let another program take the port from us.
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "listen 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return -1;
    }
    return impl_->acceptor.local_endpoint().port();
}

void ControllerServer::run() {
    for (;;) {
        tcp::socket socket(impl_->ioc);
        error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (ec) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // One broken connection never takes the core down: startDetached keeps an
        // exception inside its thread. The socket is shared so the std::function
        // that carries it can be copied.
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        orlo::startDetached([this, shared] { serve(std::move(*shared), controller_, log_); });
    }
}

}  // namespace testcore
