// The reply bytes written by hand against what Beast's serializer writes for the same
// reply: the server used the serializer before, and clients saw exactly its bytes.

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/reply_wire.h"

namespace orlo::net {
namespace {

namespace http = boost::beast::http;

// What the serializer wrote for a reply, framed as the server framed it.
std::string beastBytes(const ServerResponse& reply, ReplyFraming framing) {
    // Two rules hold here. The version is set before keep_alive(), which picks the Connection
    // header by version: 1.1 needs one only to close, 1.0 only to stay open. Headers go in with
    // insert(), which keeps a repeated name as a second field where set() would replace the first.
    http::response<http::string_body> response;
    response.version(framing.version);
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    if (framing.headOnly) {
        // The body stays empty for a header-only reply, so prepare_payload() would announce a
        // length of 0. The length of the real body is given instead, such as 10 for "forbidden\n".
        response.content_length(reply.body.size());
    } else {
        response.body() = reply.body;
        response.prepare_payload();
    }
    response.keep_alive(framing.keepAlive);
    http::serializer<false, http::string_body> serializer(response);
    // Splitting makes the header a step of its own, so the loop below can stop at is_header_done()
    // with only header bytes in `out`.
    if (framing.headOnly) serializer.split(true);
    std::string out;
    boost::system::error_code ec;
    while (!ec && (framing.headOnly ? !serializer.is_header_done() : !serializer.is_done())) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (const auto& b : buffers) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            // Until consume() is told how much was taken, next() offers the same bytes again and
            // the loop would not end.
            serializer.consume(n);
        });
    }
    return out;
}

// Nine replies in eight framings each give 72 comparisons of whole strings, so header order and
// spelling count too.
TEST(ReplyWire, WritesTheBytesBeastsSerializerWrote) {
    ServerResponse json;
    json.setHeader("Content-Type", "application/json; charset=utf-8");
    json.body = R"({"ok":true})" "\n";
    ServerResponse refusal;
    refusal.status = 403;
    refusal.setHeader("Content-Type", "text/plain; charset=utf-8");
    refusal.setHeader("X-Content-Type-Options", "nosniff");
    refusal.body = "forbidden\n";
    ServerResponse empty;
    empty.status = 404;
    std::vector<ServerResponse> replies = {json, refusal, empty};
    for (int status : {400, 405, 413, 431, 500, 503}) {
        ServerResponse r;
        r.status = status;
        r.body = "text\n";
        replies.push_back(r);
    }
    for (const ServerResponse& reply : replies) {
        for (unsigned version : {10u, 11u}) {
            for (bool headOnly : {false, true}) {
                for (bool keepAlive : {false, true}) {
                    const ReplyFraming framing{version, headOnly, keepAlive};
                    SCOPED_TRACE(::testing::Message() << reply.status << " HTTP/" << version << " head " << headOnly
                                                      << " keep-alive " << keepAlive);
                    // Starts non-empty so that a writer that appends instead of replacing fails
                    // the comparison.
                    std::string ours = "left over from the last reply";
                    writeReplyBytes(reply, framing, ours);
                    EXPECT_EQ(ours, beastBytes(reply, framing));
                }
            }
        }
    }
}

}  // namespace
}  // namespace orlo::net
