// testcore: a stand-in for the proxy core, for tests and `make run`.
//
//   testcore -d <home folder> -f <config.yaml>
//
// It reads the document's "external-controller: HOST:PORT", "secret:", "mode:",
// "mixed-port:", "allow-lan:" lines and the "- name:" entries under "proxies:" and
// "proxy-groups:", and exits with status 1 and a message on stderr when the document
// cannot be read or parsed (empty, or indented with a tab). It then answers the
// controller requests the way the real core does, on 127.0.0.1 only, and never
// carries traffic or contacts any other address. With a secret, every request needs
// "Authorization: Bearer <secret>" (else 401 {"message":"Unauthorized"}).
//
// Files in the home folder:
//   requests.log     one JSON line per request received (appended before it is answered):
//                    {"method","target","authorization" (value or null),"headers":[[n,v]..],"body",
//                    "pid" (the receiving core's process id),
//                    "receivedNs" (the steady clock, as below, when the request had been read)}
//   controller.port  the port actually listened on, written once listening
//
// Standard output (the program's core.log) says when the controller began to listen:
//   testcore: controller ready at steady clock <ns> ns, <us> us after start
// <ns> is the system's monotonic clock (CLOCK_MONOTONIC on Linux, the performance
// counter on Windows: what std::chrono::steady_clock reads in every process), so a
// benchmark can set it against its own readings.
//   testcore.json    optional knobs, read at start; every member is optional:
//     readyAfterMs  number   start listening only after this many ms (default 0)
//     neverReady    bool     never listen at all (the process keeps running)
//     exitAfterMs   number   exit by itself after this many ms from start ...
//     exitCode      number   ... with this status (default 0)
//     port          number   listen on this port instead of the document's; 0 = any free port
//     version       string   the "version" of GET /version (default "v1.19.10-testcore")
//     delays        object   per proxy or group name, the delay test's outcome: a number is
//                            the delay in ms; an object has "delay", "status" (504 → Timeout,
//                            503 → test error, other → that status) and "sleepMs" (the probe
//                            takes that long; past the request's timeout it gives 504)
//     defaultDelay  as one entry of delays, for names not in delays (default 120)
//     connections   array    the "connections" of GET /connections ([] is sent as null)
//     traffic       object   {"up","down","intervalMs" (default 1000),"totals" (add upTotal and
//                            downTotal, default true)}: one /traffic line per interval
//     trafficLines  array    raw lines (strings) every /traffic reply sends first, one per
//                            interval, before the rate lines: malformed or over-long ones
//     globalSelect  array    how the first PUT /proxies/GLOBAL requests fail, one entry each
//                            ("close": closed unanswered; a status: 400 → "Selector update
//                            error: proxy not exist", 404 → "Resource not found", other →
//                            "testcore: selection failed"); the later ones succeed
//     reloadError   string   every PUT /configs answers 400 {"message": <this>} and keeps
//                            the running configuration
//     wedgeFile     string   a file name: once a file of that name appears in the home folder,
//                            the core wedges as a sleep can leave it -- every request is read
//                            (and logged) but never answered, the /traffic streams send no
//                            further line, the process runs on. The core that wedges deletes
//                            the file, so a core started after it answers normally; it wedges
//                            only once the file is gone (on Windows a file another process
//                            still holds open cannot be deleted: it tries again at its next
//                            request or traffic line).
//
// A controller port that cannot be bound ends the process with status 1: a test must
// never talk to some other process on that port by mistake.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "controller.h"
#include "controller_server.h"
#include "core_document.h"
#include "knobs.h"
#include "request_log.h"
#include "util/detached_thread.h"

namespace {

using namespace testcore;

struct Options {
    std::string home;
    std::string config;
};

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    // The ANSI argv cannot hold every path; take the UTF-16 command line instead.
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(n > 0 ? n - 1 : 0, '\0');
            if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
            args.push_back(std::move(arg));
        }
        LocalFree(wide);
    }
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string join(const std::string& folder, const char* name) {
    const auto u8 = (fsPath(folder) / name).u8string();
    return std::string(u8.begin(), u8.end());
}

Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-d") options.home = args[++i];
        else if (args[i] == "-f") options.config = args[++i];
    }
    if (options.home.empty()) options.home.append(1, '.');
    if (options.config.empty()) options.config = join(options.home, "config.yaml");
    return options;
}

[[noreturn]] void quit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "testcore: " << message << std::endl;
    quit(1);
}

void writePortFile(const std::string& home, int port) {
    const std::string path = join(home, "controller.port");
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(fsPath(temp), std::ios::binary | std::ios::trunc);
        out << port << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(fsPath(temp), fsPath(path), ec);
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    const Options options = parseOptions(arguments(argc, argv));
    std::cout << "testcore: starting, home " << options.home << ", config " << options.config << std::endl;

    std::string error;
    auto document = loadCoreDocument(options.config, error);
    if (!document) fail("Parse config error: " + error);
    auto knobs = loadKnobs(join(options.home, "testcore.json"), error);
    if (!knobs) fail("bad knobs: " + error);

    if (knobs->exitAfter) {
        orlo::startDetached([after = *knobs->exitAfter, code = knobs->exitCode] {
            std::this_thread::sleep_for(after);
            std::cout << "testcore: exiting with status " << code << " as asked" << std::endl;
            quit(code);
        });
    }
    const int port = knobs->port.value_or(document->controllerPort);
    const bool neverReady = knobs->neverReady;
    const auto readyAfter = knobs->readyAfter;

    Controller controller(std::move(*document), std::move(*knobs), options.home, options.config);
    RequestLog log(join(options.home, "requests.log"));
    ControllerServer server(controller, log);

    std::this_thread::sleep_for(readyAfter);
    while (neverReady) std::this_thread::sleep_for(std::chrono::hours(1));
    const int bound = server.listen(port, error);
    if (bound < 0) fail(error);
    const auto ready = std::chrono::steady_clock::now();
    writePortFile(options.home, bound);
    std::cout << "testcore: controller listening on 127.0.0.1:" << bound << std::endl;
    std::cout << "testcore: controller ready at steady clock "
              << std::chrono::duration_cast<std::chrono::nanoseconds>(ready.time_since_epoch()).count() << " ns, "
              << std::chrono::duration_cast<std::chrono::microseconds>(ready - started).count() << " us after start"
              << std::endl;
    server.run();
}
