/*
 * Builds one JSON record per request from the caller's data alone, then takes the lock just for
 * the file append, so threads sharing a log don't wait on each other's formatting.
 */
#include "request_log.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testcore {

namespace {

bool isAuthorization(const std::string& name) {
    static const std::string key = "authorization";
    // The size test must come first, since std::equal reads as many characters from key as name
    // has.
    return name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

long long processId() {
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

}  // namespace

void RequestLog::append(const LoggedRequest& request) {
    nlohmann::json line = {{"method", request.method}, {"target", request.target}, {"authorization", nullptr}};
    // An explicit array, so a request without headers logs [] and not null.
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) {
        headers.push_back({name, value});
        // The first match wins; repeats appear only in "headers".
        if (isAuthorization(name) && line["authorization"].is_null()) line["authorization"] = value;
    }
    line["headers"] = std::move(headers);
    line["body"] = request.body;
    line["pid"] = processId();
    line["receivedNs"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(request.received.time_since_epoch()).count();
    // Newlines in the body are escaped, keeping one record per line; invalid UTF-8 becomes U+FFFD,
    // where the default handler would throw.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    std::lock_guard lock(mu_);
    // Opened per request and closed again, so every line is on disk before the reply.
    std::ofstream out(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                      std::ios::binary | std::ios::app);
    out << text;
}

}  // namespace testcore
