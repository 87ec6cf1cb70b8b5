/*
 * Keeps log lines in a fixed block of memory that several threads and processes may write at once.
 * ringInit lays out the header that ringValid later checks, and ringWrite relies on that header
 * without checking it again. A writer formats a whole line on its stack, claims an index from the
 * shared counter and copies the line into the slot the index selects. ringText reads the same
 * counter to find the oldest line still held and walks forward from there.
 */
#include "util/log_ring.h"

#include <atomic>
#include <cstring>

namespace orlo::log {
namespace {

constexpr char kMagic[8] = {'O', 'R', 'L', 'O', 'L', 'O', 'G', '1'};
constexpr std::size_t kLineSizeAt = 8;
constexpr std::size_t kLineCountAt = 12;
// A multiple of 8, so the counter is aligned for atomic access when the ring itself starts on such
// a boundary.
constexpr std::size_t kNextAt = 16;
constexpr std::size_t kCommentAt = 24;
constexpr char kComment[] =
    "\n# Orlo VPN log: a ring of fixed-size lines; the oldest follows the newest. "
    "The diagnostics export gives them in time order.\n";
// "yyyy-mm-dd hh:mm:ss.mmm LEVEL "
constexpr std::size_t kStampBytes = 30;

std::uint32_t readU32(const unsigned char* at) noexcept {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void writeU32(unsigned char* at, std::uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

// A reference into the ring, not a copy, so atomic operations act on the shared memory itself.
std::uint64_t& nextIndex(unsigned char* ring) noexcept {
    return *reinterpret_cast<std::uint64_t*>(ring + kNextAt);
}

std::uint64_t loadNext(const unsigned char* ring) noexcept {
    return std::atomic_ref<std::uint64_t>(nextIndex(const_cast<unsigned char*>(ring))).load();
}

std::size_t lineCount(const unsigned char* ring) noexcept { return readU32(ring + kLineCountAt); }

// Writes `value` as `digits` decimal digits (leading zeros).
char* putDigits(char* at, unsigned long long value, int digits) noexcept {
    // Filled from the right: 7 in three digits gives "007". Higher digits that do not fit are
    // dropped.
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + digits;
}

// Writes `value` in decimal without leading zeros.
char* putNumber(char* at, std::uint64_t value) noexcept {
    // The largest 64-bit value has 20 digits. They come out lowest first and are copied in
    // reverse.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

const char* levelText(Level level) noexcept {
    switch (level) {
        case Level::Info:
            return "INFO ";
        case Level::Warning:
            return "WARN ";
        case Level::Error:
            return "ERROR";
    }
    return "?    ";
}

// The longest prefix of `text` of at most `room` bytes that does not end inside a
// UTF-8 sequence.
std::size_t fittingLength(std::string_view text, std::size_t room) noexcept {
    if (text.size() <= room) return text.size();
    // text[n] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. With room 4, "abc" plus a two-byte character backs up from 4 to 3 and keeps
    // "abc".
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

bool ringValid(const unsigned char* ring, std::size_t size) noexcept {
    // The size test comes before memcmp and the header reads, so a short buffer is never read.
    if (!ring || size < kLineBytes * 2 || std::memcmp(ring, kMagic, sizeof kMagic) != 0) return false;
    const std::size_t lineSize = readU32(ring + kLineSizeAt);
    const std::size_t count = lineCount(ring);
    // A count of at least 1 keeps the modulo in ringWrite from dividing by zero; the upper bound
    // keeps every slot inside the buffer, 4096 for 2,097,664 bytes.
    return lineSize == kLineBytes && count >= 1 && count <= (size / kLineBytes) - 1;
}

void ringInit(unsigned char* ring, std::size_t size) noexcept {
    std::memset(ring, ' ', size);
    std::memcpy(ring, kMagic, sizeof kMagic);
    const std::size_t count = size / kLineBytes > 1 ? size / kLineBytes - 1 : 1;
    writeU32(ring + kLineSizeAt, static_cast<std::uint32_t>(kLineBytes));
    writeU32(ring + kLineCountAt, static_cast<std::uint32_t>(count));
    std::atomic_ref<std::uint64_t>(nextIndex(ring)).store(0);
    std::memcpy(ring + kCommentAt, kComment, sizeof kComment - 1);
    // Ends the header and each still empty line, so the raw file has its line breaks from the
    // start.
    for (std::size_t i = 0; i < count + 1; ++i) ring[i * kLineBytes + kLineBytes - 1] = '\n';
}

void ringWrite(unsigned char* ring, Level level, const LogTime& t, std::uint64_t thread,
               std::string_view text) noexcept {
    char line[kLineBytes];
    char* at = line;
    at = putDigits(at, static_cast<unsigned>(t.year), 4);
    *at++ = '-';
    at = putDigits(at, static_cast<unsigned>(t.month), 2);
    *at++ = '-';
    at = putDigits(at, static_cast<unsigned>(t.day), 2);
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned>(t.hour), 2);
    *at++ = ':';
    at = putDigits(at, static_cast<unsigned>(t.minute), 2);
    *at++ = ':';
    at = putDigits(at, static_cast<unsigned>(t.second), 2);
    *at++ = '.';
    at = putDigits(at, static_cast<unsigned>(t.millisecond), 3);
    *at++ = ' ';
    std::memcpy(at, levelText(level), 5);
    at += 5;
    *at++ = ' ';
    at = putNumber(at, thread);
    *at++ = ' ';
    // 20 digits of thread id and a space follow the stamp at most, which leaves room for text.
    static_assert(kStampBytes + 21 < kLineBytes);
    const std::size_t used = static_cast<std::size_t>(at - line);
    // The last byte is kept for the newline. Thread 1234 uses 30 + 4 + 1 = 35 bytes, leaving 476
    // for text.
    const std::size_t length = fittingLength(text, kLineBytes - 1 - used);
    for (std::size_t i = 0; i < length; ++i) {
        // Control bytes become spaces, so a newline in the text cannot break the line; bytes from
        // 0x80 up pass, which preserves UTF-8.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        *at++ = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    std::memset(at, ' ', static_cast<std::size_t>(line + kLineBytes - 1 - at));
    line[kLineBytes - 1] = '\n';

    // The counter grows past the line count and only the modulo wraps: with 4096 lines, index 4096
    // lands in slot 0 again, over the oldest line.
    const std::uint64_t index = std::atomic_ref<std::uint64_t>(nextIndex(ring)).fetch_add(1);
    std::memcpy(ring + kLineBytes * (1 + index % lineCount(ring)), line, kLineBytes);
}

std::string ringText(const unsigned char* ring, std::size_t size) {
    if (!ringValid(ring, size)) return {};
    const std::size_t count = lineCount(ring);
    // Read once, so the loop has a fixed end while others write.
    const std::uint64_t next = loadNext(ring);
    // With 4096 lines, next 5000 starts at 904; next 10 starts at 0.
    const std::uint64_t first = next > count ? next - count : 0;
    std::string out;
    for (std::uint64_t i = first; i < next; ++i) {
        const char* line = reinterpret_cast<const char*>(ring + kLineBytes * (1 + i % count));
        std::size_t length = kLineBytes;
        while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\n' || line[length - 1] == '\0'))
            --length;
        if (length == 0) continue;  // claimed by a writer that never filled it
        out.append(line, length);
        out += '\n';
    }
    return out;
}

}  // namespace orlo::log
