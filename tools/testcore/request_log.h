#pragma once
// "requests.log" in the -d folder: one JSON line per request received, appended and
// flushed before the request is answered, so a test can read it after each reply.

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
    // {"method":..,"target":..,"authorization":value or null,"headers":[[name,value],..],"body":..}
    void append(const LoggedRequest& request);

private:
    std::mutex mu_;
    std::string path_;
};

}  // namespace testcore
