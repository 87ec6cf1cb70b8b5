/*
 * Turns registry values, held as a type and raw bytes, into numbers, comparisons and log text, and
 * builds new values in the same byte form. The functions keep no shared state and touch no
 * registry, so a caller reads the setting first and carries out the returned decision itself. To
 * decide a hand-back, the stored server is compared unit by unit with the program's own text, and
 * the result is combined with the enable number and whether an earlier setting is remembered. Text
 * is UTF-16LE in storage and UTF-8 elsewhere, with surrogate pairs joined on reading and split on
 * writing.
 */
#include "platform/proxy_setting.h"

#include <algorithm>

#include "util/utf8.h"

namespace orlo {
namespace {

std::string littleEndian(std::uint64_t number, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((number >> (8 * i)) & 0xff);
    return out;
}

std::uint64_t fromLittleEndian(std::string_view bytes) {
    std::uint64_t number = 0;
    // Starts at the last byte, the most significant: 01 02 gives 0x02, then 0x0201. The unsigned
    // cast keeps a byte of 0x80 or more from sign-extending over the higher bits.
    for (std::size_t i = bytes.size(); i-- > 0;) number = (number << 8) | static_cast<unsigned char>(bytes[i]);
    return number;
}

void appendUnit(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>((unit >> 8) & 0xff);
}

// The code points of well-formed UTF-8 text.
template <typename Emit>
void forEachCodePoint(std::string_view text, Emit emit) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length, and the bytes after it are read without a bounds
        // check, so the text must be well-formed.
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        emit(cp);
        i += static_cast<std::size_t>(length);
    }
}

// A REG_SZ or REG_EXPAND_SZ value's text up to its first NUL, as UTF-8.
std::string storedText(std::string_view b) {
    std::string out;
    const auto put = [&out](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    // Needs two bytes per step, so an odd last byte is ignored and a value without a NUL ends at
    // its size.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        std::uint32_t unit = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
        if (unit == 0) break;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < b.size()) {
            const std::uint32_t low = static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate still here has no partner and cannot be written as valid UTF-8, so U+FFFD
        // takes its place.
        put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return out;
}

// Whatever stands before an "@" in an entry of a server text ("user:pass@host:port").
std::string withoutUserInfo(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // Splitting by entry keeps the protocol and separators: "http=user:pass@host:80" becomes
    // "http=***@host:80".
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(";= ", start), text.size());
        std::string entry = text.substr(start, end - start);
        // The last "@" is the boundary, so one inside a password is hidden with it.
        if (const std::size_t at = entry.rfind('@'); at != std::string::npos) entry = "***" + entry.substr(at);
        out += entry;
        if (end < text.size()) out += text[end];
        start = end + 1;
    }
    return out;
}

std::string describeValue(const std::optional<StoredValue>& value, bool server) {
    if (!value) return "(absent)";
    if (const auto number = storedNumber(value)) return std::to_string(*number);
    if (value->type != kRegString && value->type != kRegExpandString)
        return "(type " + std::to_string(value->type) + ", " + std::to_string(value->bytes.size()) + " bytes)";
    if (!server && storedTextIs(value, kProxyBypassList)) return "(ours)";
    std::string text = storedText(value->bytes);
    // Must come before the cut below, which could drop the "@" and leave the password unmasked.
    if (server) text = withoutUserInfo(text);
    constexpr std::size_t kLongest = 120;
    if (text.size() > kLongest) {
        // Backs up while the first dropped byte is a continuation byte, so no character is split.
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "...";
    }
    return "\"" + text + "\"";
}

}  // namespace

std::string describeProxySetting(const std::optional<ProxySetting>& setting) {
    if (!setting) return "(unreadable)";
    return "ProxyEnable=" + describeValue(setting->enable, false) + " ProxyServer=" +
           describeValue(setting->server, true) + " ProxyOverride=" + describeValue(setting->bypass, false);
}

std::string ownProxyServer(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::optional<std::uint64_t> storedNumber(const std::optional<StoredValue>& value) {
    if (!value) return std::nullopt;
    return rawNumber(value->type, value->bytes);
}

std::optional<std::uint64_t> rawNumber(std::uint32_t type, std::string_view bytes) {
    if (type == kRegDword && bytes.size() == 4) return fromLittleEndian(bytes);
    if (type == kRegQword && bytes.size() == 8) return fromLittleEndian(bytes);
    return std::nullopt;
}

bool storedTextIs(const std::optional<StoredValue>& value, std::string_view ascii) {
    return value && rawTextIs(value->type, value->bytes, ascii);
}

bool rawTextIs(std::uint32_t type, std::string_view b, std::string_view ascii) {
    if (type != kRegString && type != kRegExpandString) return false;
    const std::size_t units = b.size() / 2;  // an odd last byte is no character
    std::size_t n = 0;
    for (; n < units; ++n) {
        const unsigned unit = static_cast<unsigned char>(b[2 * n]) | (static_cast<unsigned char>(b[2 * n + 1]) << 8);
        if (unit == 0) break;
        // The length test comes first and guards the index into `ascii`.
        if (n >= ascii.size() || unit != static_cast<unsigned char>(ascii[n])) return false;
    }
    return n == ascii.size();
}

ProxyHandBack handBackDecision(bool ourServer, bool enabled, bool haveRemembered) {
    if (!ourServer) return ProxyHandBack::leave;
    if (haveRemembered) return ProxyHandBack::restore;
    return enabled ? ProxyHandBack::switchOff : ProxyHandBack::leave;
}

ProxyHandBack handBackAction(const ProxySetting& current, bool haveRemembered, int port) {
    // Only the number 1 counts as enabled; an absent value, a text or another number does not.
    return handBackDecision(storedTextIs(current.server, ownProxyServer(port)), storedNumber(current.enable) == 1u,
                            haveRemembered);
}

StoredValue regDword(std::uint32_t number) {
    return StoredValue{kRegDword, littleEndian(number, 4)};
}

StoredValue regQword(std::uint64_t number) {
    return StoredValue{kRegQword, littleEndian(number, 8)};
}

StoredValue regText(std::string_view utf8, std::uint32_t type) {
    StoredValue value{type, {}};
    forEachCodePoint(toValidUtf8(utf8), [&](std::uint32_t cp) {
        if (cp < 0x10000) {
            appendUnit(value.bytes, cp);
        } else {
            cp -= 0x10000;
            // After the subtraction 20 bits remain, ten for each half: 0x1F600 becomes 0xF600,
            // then D83D and DE00.
            appendUnit(value.bytes, 0xD800 | (cp >> 10));
            appendUnit(value.bytes, 0xDC00 | (cp & 0x3FF));
        }
    });
    appendUnit(value.bytes, 0);
    return value;
}

}  // namespace orlo
