// The local server's request reader, head and body, with whatever bytes a local
// process may send to the control page's port. The bytes go over a real loopback
// connection to a running HttpServer (the same server class the control API uses,
// with small size limits so that inputs reach them); the client then ends its side
// and reads until the server closes. Properties:
//   - the server always closes after the client's end (no hang; a bounded wait);
//   - the handler sees only requests within the limits, with path and query split
//     as sent and header look-up by the first matching name;
//   - what the server sends back parses as HTTP responses: one per request the
//     handler saw, in order (an interim "100 Continue" allowed before each), and at
//     most one error reply (400, 413, 431) at the end;
//   - the body goes through the control API's reading: the lenient JSON reader with
//     trailing text allowed, the rules members, the rule edit, and the writer of the
//     configuration that an edit leads to.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models/app_config.h"
#include "models/json_lenient.h"
#include "models/rule_edit.h"
#include "net/http_server.h"
#include "net/query_string.h"
#include "util/secure_compare.h"

namespace orlo {
namespace {

namespace http = boost::beast::http;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr int kReadSeconds = 20;  // far beyond any honest reply on loopback

net::ServerLimits limits() {
    net::ServerLimits l;
    l.maxHeaderBytes = 1024;
    l.maxBodyBytes = 2048;
    return l;
}

// What the handler saw, in order: the method of each request.
std::mutex seenMu;
std::vector<std::string> seen;

void readBodyAsTheApiDoes(const std::string& body) {
    json::ReadOptions options;
    options.allowTrailing = true;
    const auto value = json::parse(body, options);
    if (!value) return;
    RuleEdit edit;
    std::string mode;
    bool enabled = false;
    json::readMembers(*value, {
        {"action", [&](const json::Value& v) { json::readText(v, edit.action); }},
        {"pattern", [&](const json::Value& v) { json::readText(v, edit.pattern); }},
        {"ruleAction", [&](const json::Value& v) { json::readText(v, edit.ruleAction); }},
        {"bypassAppleCN", [&](const json::Value& v) { json::readOptionalBool(v, edit.bypassAppleCN); }},
        {"blockQuic", [&](const json::Value& v) { json::readOptionalBool(v, edit.blockQuic); }},
        {"mode", [&](const json::Value& v) { json::readText(v, mode); }},
        {"enabled", [&](const json::Value& v) { json::readBool(v, enabled); }},
    });
    AppConfig config = DefaultAppConfig();
    config.CustomRules = {{"example.com", "DIRECT"}, {"kw:video", "PROXY"}};
    applyRuleEdit(config, edit);
    (void)EncodeAppConfig(config);  // what the save after an edit writes; must not throw
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The fewest bytes the head can have had on the wire: "METHOD target HTTP/1.x",
// each field as "name:value" (white space around the value is not kept), every line
// with its CRLF, and the empty line.
std::size_t smallestHead(const net::ServerRequest& req) {
    std::size_t bytes = req.method.size() + 1 + req.target.size() + 1 + 8 + 2;
    for (const auto& [name, value] : req.headers) bytes += name.size() + 1 + value.size() + 2;
    return bytes + 2;
}

void handle(const net::ServerRequest& req, net::ServerResponse& res) {
    const std::string where = "\nrequest target: " + fuzz::printable(req.target);
    FUZZ_CHECK(req.body.size() <= limits().maxBodyBytes, "a body over the limit reached the handler" + where);
    FUZZ_CHECK(smallestHead(req) <= limits().maxHeaderBytes, "a head over the limit reached the handler" + where);
    FUZZ_CHECK(req.path.find('?') == std::string::npos, "the path holds a '?'" + where);
    FUZZ_CHECK(req.target == req.path || req.target == req.path + "?" + req.query,
               "path and query split badly" + where);
    for (const auto& header : req.headers) {
        const auto first = std::find_if(req.headers.begin(), req.headers.end(),
                                        [&](const auto& h) { return sameName(h.first, header.first); });
        FUZZ_CHECK(req.header(header.first) == first->second, "a header is not found by its name" + where);
    }

    const bool pageToken = constantTimeEquals(net::firstQueryValue(req.query, "token"), kToken);
    const bool apiToken = constantTimeEquals(req.header("X-Local-Token"), kToken);
    readBodyAsTheApiDoes(req.body);
    {
        std::lock_guard lock(seenMu);
        seen.push_back(req.method);
    }
    res.status = (pageToken || apiToken) ? 200 : 403;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.body = "{\"ok\":true}\n";
}

net::HttpServer& server() {
    static const std::unique_ptr<net::HttpServer> instance = [] {
        std::string error;
        auto s = net::HttpServer::start("127.0.0.1", 0, handle, limits(), error);
        FUZZ_CHECK(s != nullptr, "cannot start the server: " + error);
        return s;
    }();
    return *instance;
}

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) { FUZZ_CHECK(fd_ >= 0, "socket"); }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Exchange {
    std::string received;
    bool reset = false;  // the server closed with input unread, so the end may be lost
};

// Sends `bytes`, ends the sending side and reads until the server closes.
Exchange exchange(std::string_view bytes) {
    Socket s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server().port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    timeval tv{kReadSeconds, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    Exchange out;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(s.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server has already closed: what it sent is still read
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s.fd(), SHUT_WR);
    char buf[16 * 1024];
    for (;;) {
        // Acknowledges at once: a server that writes a reply in two pieces would
        // otherwise wait for the delayed acknowledgement of the first (some 40 ms).
        const int one = 1;
        ::setsockopt(s.fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            out.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        FUZZ_CHECK(n == 0 || errno != EAGAIN, "the server kept the connection open after the client's end");
        out.reset = n < 0;
        break;
    }
    return out;
}

// The statuses of the responses in `bytes`. `methods` are those of the requests the
// handler saw, in order: the reply to a HEAD request has no body.
std::vector<unsigned> parseResponses(std::string_view bytes, const std::vector<std::string>& methods,
                                     bool mayBeCut, const std::string& where) {
    std::vector<unsigned> statuses;
    std::size_t finals = 0;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        if (finals < methods.size() && methods[finals] == "HEAD") parser.skip(true);
        boost::beast::error_code ec;
        while (!bytes.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec == http::error::need_more) {
                ec = {};
                if (used == 0) break;
                continue;
            }
            if (ec) break;
        }
        if (!parser.is_done()) {
            FUZZ_CHECK(mayBeCut && !ec, "the server's reply does not parse: " + ec.message() + where);
            break;
        }
        const unsigned status = parser.get().result_int();
        statuses.push_back(status);
        if (status != 100) ++finals;
    }
    return statuses;
}

}  // namespace
}  // namespace orlo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    server();
    {
        std::lock_guard lock(seenMu);
        seen.clear();
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Exchange ex = exchange(input);
    // The server has closed the connection: every handler call for it has returned.
    std::vector<std::string> methods;
    {
        std::lock_guard lock(seenMu);
        methods = seen;
    }
    const std::string where = "\nsent: " + fuzz::printable(input) + "\nreceived: " + fuzz::printable(ex.received);
    const std::vector<unsigned> statuses = parseResponses(ex.received, methods, ex.reset, where);

    std::size_t finals = 0;
    bool errorSeen = false;
    for (unsigned status : statuses) {
        if (status == 100) {
            FUZZ_CHECK(!errorSeen, "an interim reply after the error reply" + where);
            continue;
        }
        FUZZ_CHECK(!errorSeen, "a reply after the error reply" + where);
        if (finals < methods.size()) {
            FUZZ_CHECK(status == 200 || status == 403, "a handled request got " + std::to_string(status) + where);
        } else {
            FUZZ_CHECK(status == 400 || status == 413 || status == 431,
                       "an unexpected reply " + std::to_string(status) + where);
            errorSeen = true;
        }
        ++finals;
    }
    if (!ex.reset) {
        FUZZ_CHECK(finals >= methods.size(), "a request the handler saw got no reply" + where);
    }
    return 0;
}
