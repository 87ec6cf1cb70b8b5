/*
 * Reads the JSON knobs file into a Knobs value, starting from the struct's defaults and
 * overwriting what the file gives. The helpers report a bad value by throwing, and so does the
 * JSON library on a syntax error or a wrong type. The loader catches these in one place and turns
 * them into its error text, so one bad knob rejects the whole file.
 */
#include "knobs.h"

#include <filesystem>
#include <fstream>

namespace testcore {

namespace {

using nlohmann::json;

std::chrono::milliseconds ms(const json& v) { return std::chrono::milliseconds(v.get<long long>()); }

// A number is a delay; an object may give "delay", "status" and "sleepMs".
DelayKnob delayKnob(const json& v) {
    // A plain 80 gives delay 80 and leaves status 200 and no sleep. Anything that is neither a
    // number nor an object makes value() throw.
    DelayKnob knob;
    if (v.is_number()) {
        knob.delay = v.get<int>();
        return knob;
    }
    knob.delay = v.value("delay", 0);
    knob.status = v.value("status", 200);
    knob.sleep = std::chrono::milliseconds(v.value("sleepMs", 0));
    return knob;
}

// The fallbacks here repeat the defaults in Knobs, so a change to one needs the same change in the
// other.
void readTraffic(const json& t, Knobs& knobs) {
    knobs.trafficUp = t.value("up", 0LL);
    knobs.trafficDown = t.value("down", 0LL);
    knobs.trafficInterval = std::chrono::milliseconds(t.value("intervalMs", 1000));
    knobs.trafficTotals = t.value("totals", true);
}

// "close" is a connection closed unanswered (0); a number is a reply status.
std::vector<int> selectOutcomes(const json& list) {
    // Order is kept, since each entry stands for one request: ["close", 503] becomes {0, 503}. The
    // 100 to 599 range keeps 0 free to mean a closed connection.
    std::vector<int> out;
    for (const auto& v : list) {
        if (v.is_string() && v.get<std::string>() == "close") out.push_back(0);
        else if (v.is_number_integer() && v.get<int>() >= 100 && v.get<int>() <= 599) out.push_back(v.get<int>());
        else throw std::runtime_error("globalSelect: \"close\" or an HTTP status expected, got " + v.dump());
    }
    return out;
}

Knobs fromJson(const json& j) {
    Knobs knobs;
    // The contains() test is required: operator[] on a const object must not be given a missing
    // key.
    if (j.contains("readyAfterMs")) knobs.readyAfter = ms(j["readyAfterMs"]);
    knobs.neverReady = j.value("neverReady", false);
    if (j.contains("exitAfterMs")) knobs.exitAfter = ms(j["exitAfterMs"]);
    knobs.exitCode = j.value("exitCode", 0);
    if (j.contains("port")) knobs.port = j["port"].get<int>();
    knobs.version = j.value("version", knobs.version);
    if (j.contains("delays"))
        for (const auto& [name, v] : j["delays"].items()) knobs.delays[name] = delayKnob(v);
    // Replaces the default knob as a whole: an object with only "sleepMs" reports a delay of 0,
    // not 120.
    if (j.contains("defaultDelay")) knobs.defaultDelay = delayKnob(j["defaultDelay"]);
    if (j.contains("connections")) knobs.connections = j["connections"];
    if (j.contains("traffic")) readTraffic(j["traffic"], knobs);
    if (j.contains("trafficLines")) knobs.trafficLines = j["trafficLines"].get<std::vector<std::string>>();
    if (j.contains("globalSelect")) knobs.globalSelect = selectOutcomes(j["globalSelect"]);
    if (j.contains("reloadError")) knobs.reloadError = j["reloadError"].get<std::string>();
    if (j.contains("wedgeFile")) {
        knobs.wedgeFile = j["wedgeFile"].get<std::string>();
        // Both separators are refused on every platform, so "a/b" and "a\b" fail alike.
        if (knobs.wedgeFile->empty() || knobs.wedgeFile->find_first_of("/\\") != std::string::npos)
            throw std::runtime_error("wedgeFile: a plain file name expected");
    }
    return knobs;
}

}  // namespace

std::optional<Knobs> loadKnobs(const std::string& path, std::string& error) {
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!file) return Knobs{};
    try {
        const json j = json::parse(file);
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        return fromJson(j);
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return std::nullopt;
    }
}

}  // namespace testcore
