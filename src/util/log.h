#pragma once
// The program's own log: one line per event, "yyyy-mm-dd hh:mm:ss.mmm LEVEL thread text",
// in UTF-8, in a file that never grows.
//
// The file is a ring of fixed-size lines behind a small header, mapped into memory
// (util/log_ring.h). Writing a line is formatting it on the stack and copying it into
// its slot, claimed with one atomic step on an index that lives in the file itself:
// no lock, no heap, no wait on the disk, and several processes of ours (the program,
// its watcher, a "--restore-proxy" run) write into one ring without overwriting each
// other. The operating system keeps a mapped file's pages when the process ends, by a
// crash, a kill or a fail-fast alike, so the last lines are in the file afterwards; a
// power cut may lose what the system had not yet written out.
//
// What never goes into a line: the page token, the controller secret, credentials in
// a URL (log URLs through urlForLog), the addresses of the user's connections.
//
// Until open() has mapped a file, lines are dropped; so they are in the tests that
// never open one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace orlo::log {

enum class Level : unsigned char { Info, Warning, Error };

// The ring's file in the log folder.
inline constexpr char kLogFileName[] = "OrloVPN.log";

// Maps the ring in `folder` (created with its parents), keeping the lines already in
// it; a file that is not a ring of ours is started afresh. True when lines are kept
// from now on. Call once at start-up, before other threads log.
bool open(const std::string& folder);
// Unmaps the ring, once the lines being written are done; lines are dropped again.
// Any thread may still log meanwhile (tests close it while a manager's workers run).
void close();
// The folder given to the last successful open(); empty before.
std::string folder();

// Writes one line. Any thread; never blocks. Control characters become spaces, and
// a text longer than a line holds is cut at a character boundary.
void write(Level level, std::string_view text);
// The same, for a dying process: allocates nothing, takes no lock (the crash guard).
void writeFromCrash(Level level, const char* text) noexcept;

// The ring in the file at `path`, as text: the lines oldest first, each ending in
// "\n", padding removed. Empty when the file is not a ring of ours.
std::string readText(const std::string& path);

// --- Composing a line ------------------------------------------------------------

namespace detail {
// Defined out of line: every call of info/warn/error with its own list of part types
// makes a function of its own, and with the parts' code inline each would be
// hundreds of bytes more in the program.
void appendPart(std::string& out, std::string_view text);
void appendPart(std::string& out, const char* text);
void appendPart(std::string& out, char c);
void appendPart(std::string& out, bool value);
void appendSigned(std::string& out, long long value);
void appendUnsigned(std::string& out, unsigned long long value);
void appendMillis(std::string& out, long long milliseconds);
inline void appendPart(std::string& out, const std::string& text) { appendPart(out, std::string_view(text)); }
template <class Number>
    requires(std::is_integral_v<Number> && !std::is_same_v<Number, bool> && !std::is_same_v<Number, char>)
void appendPart(std::string& out, Number value) {
    if constexpr (std::is_signed_v<Number>) appendSigned(out, value);
    else appendUnsigned(out, value);
}
template <class Rep, class Period>
void appendPart(std::string& out, std::chrono::duration<Rep, Period> value) {
    appendMillis(out, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count()));
}
}  // namespace detail

// A line from parts: texts, numbers, bools and durations (written in milliseconds).
template <class... Parts>
std::string compose(const Parts&... parts) {
    std::string line;
    (detail::appendPart(line, parts), ...);
    return line;
}

template <class... Parts>
void info(const Parts&... parts) {
    write(Level::Info, compose(parts...));
}
template <class... Parts>
void warn(const Parts&... parts) {
    write(Level::Warning, compose(parts...));
}
template <class... Parts>
void error(const Parts&... parts) {
    write(Level::Error, compose(parts...));
}

// --- Keeping secrets and repeats out ------------------------------------------------

// A URL as it may be logged: scheme, host and port only. The user info, the path, the
// query and the fragment may all carry a credential (a subscription's token often sits
// in its path), so all of them go. A text that is not a URL gives "(address)".
std::string urlForLog(std::string_view url);

// Lets a repeated failure through at most once a period per key, so a quota service
// that is down all day writes a line a minute, not one every 30 s per request.
class Throttle {
public:
    explicit Throttle(std::chrono::steady_clock::duration period = std::chrono::minutes(1)) : period_(period) {}
    // True when a line for `key` may be written now (and counts it as written).
    bool allow(const std::string& key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::chrono::steady_clock::duration period_;
    std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace orlo::log
