// The configuration reader with whatever bytes "app_config.json" (or the seed beside
// the program) may hold. Every input either loads or leaves the built-in defaults:
//   - what loads keeps the file format's invariants (a port of at least 1, the mode
//     exactly "rule" or "global", a server name and a spider path);
//   - a text that is not a JSON object (also one holding a NUL byte), and a
//     well-formed object cut before its closing brace, leave the defaults;
//   - the same bytes as a seed give the same record, and the copy written from the
//     seed loads to it again;
//   - what the writer makes of the record loads back to the same record.
// AddressSanitizer's leak check runs on every input.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "models/app_config.h"

namespace orlo {
namespace {

const fuzz::ScratchFolder& scratch() {
    static const fuzz::ScratchFolder folder;
    return folder;
}

void writeBytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good(), "cannot write " + path);
}

AppConfig loadFromFile(std::string_view bytes) {
    const std::string path = scratch().file("app_config.json");
    writeBytes(path, bytes);
    return LoadAppConfig(path, "");
}

std::string show(const AppConfig& c) { return fuzz::printable(EncodeAppConfig(c)); }

void checkInvariants(const AppConfig& c, std::string_view input) {
    const std::string where = "\ninput: " + fuzz::printable(input) + "\nloaded: " + show(c);
    FUZZ_CHECK(c.ServerPort >= 1, where);
    FUZZ_CHECK(c.Mode == "rule" || c.Mode == "global", where);
    FUZZ_CHECK(!c.SNI.empty(), where);
    FUZZ_CHECK(!c.SpiderX.empty(), where);
}

// The first byte after an optional byte order mark and JSON white space.
char firstSignificant(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto at = text.find_first_not_of(" \t\r\n");
    return at == std::string_view::npos ? '\0' : text[at];
}

bool isWellFormedObject(std::string_view text) {
    if (!nlohmann::json::accept(text)) return false;
    return nlohmann::json::parse(text).is_object();
}

}  // namespace
}  // namespace orlo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const AppConfig defaults = DefaultAppConfig();

    const AppConfig loaded = loadFromFile(input);
    checkInvariants(loaded, input);
    // No JSON text holds a raw NUL byte (inside a string it must be escaped).
    if (firstSignificant(input) != '{' || input.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(loaded == defaults, "not a JSON object, yet loaded: " + show(loaded));
    }
    if (isWellFormedObject(input)) {
        const std::string_view cut = input.substr(0, input.rfind('}'));
        FUZZ_CHECK(loadFromFile(cut) == defaults, "a cut object loaded: " + fuzz::printable(cut));
    }

    // The writer's output is a file the reader takes back whole.
    const std::string encoded = EncodeAppConfig(loaded);
    const AppConfig reloaded = loadFromFile(encoded);
    FUZZ_CHECK(reloaded == loaded, "saved: " + fuzz::printable(encoded) + "\nreloaded: " + show(reloaded));

    // The same bytes as the seed of a first run.
    const std::string seedPath = scratch().file("default_config.json");
    const std::string firstRunPath = scratch().file("first-run/app_config.json");
    writeBytes(seedPath, input);
    std::error_code ec;
    std::filesystem::remove(firstRunPath, ec);
    const AppConfig seeded = LoadAppConfig(firstRunPath, seedPath);
    FUZZ_CHECK(seeded == loaded, "seeded: " + show(seeded) + "\nloaded: " + show(loaded));
    const AppConfig afterSeed = LoadAppConfig(firstRunPath, "");
    FUZZ_CHECK(afterSeed == seeded, "copied seed loads as: " + show(afterSeed));
    return 0;
}
