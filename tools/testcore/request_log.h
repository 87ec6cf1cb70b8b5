#pragma once
// "requests.log" in the -d folder: one JSON line per request received, appended and
// flushed before the request is answered, so a test can read it after each reply.
// Every core started with the same folder appends to the same file; "pid" tells
// whose line it is (a restarted core's from the one it replaced).

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testcore {

struct LoggedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When the whole request had been read: the system's monotonic clock, which every
    // process reads alike (see "controller ready at steady clock" in testcore_main.cpp),
    // so a benchmark can set it against its own readings.
    std::chrono::steady_clock::time_point received{};
};

class RequestLog {
public:
    explicit RequestLog(std::string path) : path_(std::move(path)) {}
    // {"method":..,"target":..,"authorization":value or null,"headers":[[name,value],..],"body":..,
    //  "pid": the process id of the core that received it,
    //  "receivedNs": the steady clock's reading in ns}
    void append(const LoggedRequest& request);

private:
    std::mutex mu_;
    std::string path_;
};

}  // namespace testcore
