#include "util/log.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "net/url.h"
#include "util/folders.h"
#include "util/log_file.h"
#include "util/paths.h"

namespace orlo::log {
namespace {

// The mapped ring; writers read it without a lock. It changes only in open() and
// close().
std::atomic<unsigned char*> g_ring{nullptr};
// Writers between taking the ring and finishing their line: close() unmaps only once
// none is left, so a thread that logs while the log closes (a manager's worker in a
// test) never writes into pages that are gone. Two atomic steps a line.
std::atomic<int> g_writers{0};

// The ring for one line, held until the line is written.
class RingUse {
public:
    RingUse() noexcept {
        g_writers.fetch_add(1);
        ring_ = g_ring.load();
    }
    ~RingUse() { g_writers.fetch_sub(1); }
    RingUse(const RingUse&) = delete;
    RingUse& operator=(const RingUse&) = delete;
    unsigned char* ring() const noexcept { return ring_; }

private:
    unsigned char* ring_ = nullptr;
};

struct Opened {
    std::unique_ptr<MappedFile> file;
    std::string folder;
};

Opened& opened() {
    // Never destroyed: a thread may still log while the program's statics go.
    static Opened* const o = new Opened;
    return *o;
}

// Far above the ring's size; a bigger file is not one of ours.
constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

}  // namespace

bool open(const std::string& folderPath) {
    close();
    if (!createFolders(folderPath, 0700).empty()) return false;
    std::string error;
    std::unique_ptr<MappedFile> file = MappedFile::open(joinPath(folderPath, kLogFileName), kRingBytes, error);
    if (!file) return false;
    if (!ringValid(file->data(), file->size())) ringInit(file->data(), file->size());
    Opened& o = opened();
    o.folder = folderPath;
    g_ring.store(file->data());
    o.file = std::move(file);
    return true;
}

void close() {
    g_ring.store(nullptr);
    // A writer that took the ring before the store finishes its line first.
    while (g_writers.load() != 0) std::this_thread::yield();
    Opened& o = opened();
    o.file.reset();
    o.folder.clear();
}

std::string folder() { return opened().folder; }

void write(Level level, std::string_view text) {
    const RingUse use;
    if (unsigned char* ring = use.ring()) ringWrite(ring, level, localTimeNow(), currentThreadId(), text);
}

void writeFromCrash(Level level, const char* text) noexcept {
    const RingUse use;
    if (unsigned char* ring = use.ring()) {
        std::size_t length = 0;
        while (text && text[length] && length < kLineBytes) ++length;
        ringWrite(ring, level, localTimeNow(), currentThreadId(), std::string_view(text ? text : "", length));
    }
}

std::string readText(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return {};
    std::string bytes;
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaxReadBytes) return {};
    }
    return ringText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

namespace detail {

void appendPart(std::string& out, std::string_view text) { out += text; }
void appendPart(std::string& out, const char* text) { out += text ? text : "(null)"; }
void appendPart(std::string& out, char c) { out += c; }
void appendPart(std::string& out, bool value) { out += value ? "true" : "false"; }
void appendSigned(std::string& out, long long value) { out += std::to_string(value); }
void appendUnsigned(std::string& out, unsigned long long value) { out += std::to_string(value); }
void appendMillis(std::string& out, long long milliseconds) {
    out += std::to_string(milliseconds);
    out += " ms";
}

}  // namespace detail

std::string urlForLog(std::string_view url) {
    const std::optional<net::Url> parsed = net::parseUrl(url);
    if (!parsed) return "(address)";
    const std::string host = parsed->ipv6Literal() ? "[" + parsed->host + "]" : parsed->host;
    return parsed->scheme + "://" + host + ":" + std::to_string(parsed->port);
}

bool Throttle::allow(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    if (last_.size() > 64) {
        for (auto it = last_.begin(); it != last_.end();) it = now - it->second >= period_ ? last_.erase(it) : ++it;
    }
    const auto found = last_.find(key);
    if (found != last_.end() && now - found->second < period_) return false;
    last_[key] = now;
    return true;
}

}  // namespace orlo::log
