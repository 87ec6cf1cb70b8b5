#pragma once
// HTTP clients of the program.
//  - httpRequest / httpStreamLines: plain HTTP/1.1 to the core's controller on
//    127.0.0.1, with a time-out covering each whole exchange, and a line stream
//    that a CancelToken ends at once, even while blocked in a read.
//  - fetchUrl: one GET of an http or https URL (the quota document), following
//    redirects, with a total time-out and a body cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query
    Headers headers;           // added as given
    std::string body;          // sent when not empty (or when method needs it)
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// One exchange with host:port. Returns nullopt on a transport failure or time-out
// (the reason in *error when given). `connectTimeout`, when given and shorter than
// `timeout`, limits the TCP connection alone; the exchange keeps the whole `timeout`.
std::optional<HttpResponse> httpRequest(const std::string& host, int port, const HttpRequest& request,
                                        std::chrono::milliseconds timeout, std::string* error = nullptr,
                                        std::optional<std::chrono::milliseconds> connectTimeout = std::nullopt);

// Cancels a stream from any thread. Copies share one state.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;
    // Registers the action that aborts the I/O in flight; runs it at once when
    // already cancelled. Used by the stream itself.
    void onCancel(std::function<void()> abort) const;
    void clearOnCancel() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// GET `target` and hand every line of the reply body (LF-terminated, a CR before
// the LF dropped, the last line needs none) to onLine, whatever the status. Returns
// when the reply ends or fails, when the token is cancelled, or at a line longer
// than maxLine bytes (LF included). No time-out: only cancelling ends a quiet stream.
void httpStreamLines(const std::string& host, int port, const std::string& target, const Headers& headers,
                     const CancelToken& cancel, const std::function<void(std::string_view line)>& onLine,
                     std::size_t maxLine = 65536);

struct FetchResult {
    bool replied = false;  // false: transport failure, time-out or bad URL
    int status = 0;
    std::string body;      // at most maxBody bytes
    std::string error;
};

// GET an http:// or https:// URL; follows up to maxRedirects redirects; the time-out
// covers the whole exchange including redirects. Sends no headers of its own beyond
// what HTTP needs (Host and the like). Always connects directly, never through the
// system proxy (which, while connected, points at our own core). A body cut short
// by a failure or the time-out keeps what was read (replied stays true).
FetchResult fetchUrl(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBody,
                     int maxRedirects = 10);

// Test hook: https also trusts the CA certificates of this PEM file, besides the
// system's store; an empty path removes it again. Only the Linux build reads it; on
// Windows the system's certificate store alone decides. Returns false when the file
// is refused at once (missing or not PEM); the Windows build always returns false.
bool setExtraTrustedCaFile(const std::string& pemPath);

}  // namespace orlo::net
