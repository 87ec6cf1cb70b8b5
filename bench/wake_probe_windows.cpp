// The measuring half of the wake benchmark (bench/wake_bench.py runs it under Wine,
// beside the real OrloVPN.exe connected to the stand-in core):
//
//   wake_probe <program image name> <core home folder> [rounds]
//
// Each round, in this order:
//   round trip  one GET /version to the core's controller (127.0.0.1:19090, the secret
//               read from the core's document, config.yaml in the home folder), made
//               the way the program makes its requests (a connection of its own);
//   close       one DELETE /connections, made the same way: what the close itself
//               costs;
//   wake        PBT_APMSUSPEND, then PBT_APMRESUMEAUTOMATIC posted to every top-level
//               window of the program (what Windows broadcasts around a sleep), the
//               clock started just before the resume is posted; the wake ends when
//               the stand-in core has read the program's DELETE /connections, at the
//               time the core stamps on that request (receivedNs of requests.log: the
//               system's monotonic clock, which this process reads alike).
// The figures are the medians. The limit is what the check after a wake needs, with
// room for the hand-overs between threads: three round trips plus the close (the check
// itself is one GET /version, then the DELETE). The verdict says whether the median
// wake is within it. Figures, never a test: the status is 0 whatever the verdict; 1
// only when nothing could be measured.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/windows/text_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kControllerPort = 19090;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string readFile(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "secret:" of the core's document, unquoted.
std::string secretOf(const std::string& document) {
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("secret:", 0) != 0) continue;
        std::string value = line.substr(7);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Every top-level window of the processes running `image` (the program; a watcher of
// the same image has none).
std::vector<HWND> programWindows(const std::wstring& image) {
    std::vector<DWORD> pids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) pids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    struct Search {
        const std::vector<DWORD>* pids;
        std::vector<HWND> windows;
    } search{&pids, {}};
    EnumWindows(
        [](HWND window, LPARAM out) -> BOOL {
            auto* s = reinterpret_cast<Search*>(out);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (std::find(s->pids->begin(), s->pids->end(), owner) != s->pids->end()) s->windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// The DELETE /connections lines of requests.log past `offset` (which moves past them),
// as the times the core stamped on them.
std::vector<Clock::time_point> closesSince(const std::wstring& log, std::size_t& offset) {
    std::vector<Clock::time_point> out;
    const std::string text = readFile(log);
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= offset) return out;
    std::istringstream lines(text.substr(offset, end + 1 - offset));
    offset = end + 1;
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("method", "") != "DELETE" || j.value("target", "") != "/connections") continue;
        out.push_back(Clock::time_point(std::chrono::nanoseconds(j.value("receivedNs", 0LL))));
    }
    return out;
}

std::optional<double> timedRequest(const orlo::net::HttpRequest& request, int expected) {
    const auto start = Clock::now();
    const auto reply = orlo::net::httpRequest("127.0.0.1", kControllerPort, request, 5s);
    if (!reply || reply->status != expected) return std::nullopt;
    return millis(Clock::now() - start);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::puts("usage: wake_probe <program image name> <core home folder> [rounds]");
        return 1;
    }
    const std::wstring image = argv[1];
    const std::wstring home = argv[2];
    const int rounds = argc > 3 ? std::max(1, _wtoi(argv[3])) : 25;
    const std::wstring log = home + L"\\requests.log";
    const std::string secret = secretOf(readFile(home + L"\\config.yaml"));
    const std::vector<HWND> windows = programWindows(image);
    if (windows.empty()) {
        std::printf("wake: no window of %s\n", orlo::win::narrow(image).c_str());
        return 1;
    }
    const orlo::net::HttpRequest version{"GET", "/version", {{"Authorization", "Bearer " + secret}}, ""};
    const orlo::net::HttpRequest close{"DELETE", "/connections", {{"Authorization", "Bearer " + secret}}, ""};
    if (!timedRequest(version, 200)) {  // also the first connection's one-off costs, out of the figures
        std::puts("wake: the core's controller does not answer");
        return 1;
    }

    std::vector<double> wakes, trips, closes;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        if (const auto trip = timedRequest(version, 200)) trips.push_back(*trip);
        if (const auto closed = timedRequest(close, 204)) closes.push_back(*closed);
        // Past every line logged so far, the probe's own DELETE among them (the core logs
        // a request before it answers it).
        const std::string logged = readFile(log);
        std::size_t offset = logged.rfind('\n') == std::string::npos ? 0 : logged.rfind('\n') + 1;

        for (HWND w : windows) PostMessageW(w, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        const auto posted = Clock::now();
        for (HWND w : windows) PostMessageW(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
        std::vector<Clock::time_point> seen;
        while (seen.empty() && Clock::now() - posted < 10s) {
            std::this_thread::sleep_for(2ms);
            seen = closesSince(log, offset);
        }
        if (seen.empty()) ++failed;
        else wakes.push_back(millis(seen.front() - posted));
        // The round's latency test, quota refresh and new traffic stream end before the next.
        std::this_thread::sleep_for(700ms);
    }
    if (wakes.empty() || trips.empty() || closes.empty()) {
        std::printf("wake: nothing measured (%d of %d wakes never closed the core's connections)\n", failed, rounds);
        return 1;
    }
    const double wake = median(wakes), trip = median(trips), closeCost = median(closes);
    const double limit = 3 * trip + closeCost;
    std::printf("wake: a WM_POWERBROADCAST resume posted to the program's windows until the core has the program's\n"
                "      DELETE /connections, against one controller round trip (median of %d, under Wine)\n",
                rounds);
    std::printf("  wake to closed %8.2f ms   round trip %6.2f ms   close %6.2f ms   (%.1f round trips)%s\n", wake, trip,
                closeCost, trip > 0 ? wake / trip : 0.0,
                failed ? ("   " + std::to_string(failed) + " never closed").c_str() : "");
    std::printf("  limit: 3 round trips plus the close = %.2f ms; verdict: %s\n", limit,
                wake <= limit ? "within the limit" : "OVER the limit");
    return 0;
}
