// A reply's bytes, written by hand into one buffer (see reply_wire.h).

#include "net/reply_wire.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace orlo::net {
namespace {

void appendNumber(std::string& out, std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

}  // namespace

void writeReplyBytes(const ServerResponse& reply, ReplyFraming framing, std::string& out) {
    out.clear();
    const auto status = static_cast<unsigned>(reply.status);
    out += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendNumber(out, status);
    out += ' ';
    const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    appendNumber(out, reply.body.size());
    out += "\r\n";
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told.
    if (framing.version == 10 && framing.keepAlive) out += "Connection: keep-alive\r\n";
    if (framing.version != 10 && !framing.keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!framing.headOnly) out += reply.body;
}

}  // namespace orlo::net
