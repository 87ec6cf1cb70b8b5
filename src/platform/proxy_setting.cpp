#include "platform/proxy_setting.h"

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
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        emit(cp);
        i += static_cast<std::size_t>(length);
    }
}

}  // namespace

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
            appendUnit(value.bytes, 0xD800 | (cp >> 10));
            appendUnit(value.bytes, 0xDC00 | (cp & 0x3FF));
        }
    });
    appendUnit(value.bytes, 0);
    return value;
}

}  // namespace orlo
