#pragma once
// "requests.log" in the -d folder: one JSON line per request received, appended and
// flushed before the request is answered, so a test can read it after each reply.
// Every core started with the same folder appends to the same file; "pid" tells
// whose line it is (a restarted core's from the one it replaced).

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
};

class RequestLog {
public:
    explicit RequestLog(std::string path) : path_(std::move(path)) {}
    // {"method":..,"target":..,"authorization":value or null,"headers":[[name,value],..],"body":..,
    //  "pid": the process id of the core that received it}
    void append(const LoggedRequest& request);

private:
    std::mutex mu_;
    std::string path_;
};

}  // namespace testcore
