#pragma once
// The bytes of a server reply as they go on the wire: the status line, the reply's
// headers in the order they were set, then Content-Length and, where the connection's
// fate needs saying, Connection. The same bytes Beast's serializer writes for such a
// reply, written into one buffer: a reply goes out with one write from one buffer the
// connection keeps, with no allocation once the buffer has grown to size.

#include <string>

#include "net/http_server.h"

namespace orlo::net {

struct ReplyFraming {
    unsigned version = 11;  // 10 or 11, the request's
    bool headOnly = false;  // a HEAD request: the headers a GET would get, no body
    bool keepAlive = true;  // the connection stays open after this reply
};

// Replaces `out` with the reply's bytes (its capacity is kept).
void writeReplyBytes(const ServerResponse& reply, ReplyFraming framing, std::string& out);

}  // namespace orlo::net
