// Whole-program scenarios under Wine: the program's log keeps the lines written just
// before a crash or a kill, and the diagnostics export is a zip that unzip accepts, with
// the expected entries and no secret.

#include "scenario_support_windows.h"

#include <ctime>

#include "platform/windows/text_windows.h"
#include "support/zip_reader.h"

namespace orlo::win {
namespace {

using namespace scenario;

// --- The program's log and the diagnostics export ------------------------------------------

// Wine's name for a Windows path on the Linux side (kernel32's wine_get_unix_file_name).
std::string unixPath(const std::wstring& path) {
    using Fn = char*(CDECL*)(const wchar_t*);
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = fn ? fn(path.c_str()) : nullptr;
    std::string out = unix ? unix : "";
    if (unix) HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// Runs a Linux program from inside Wine (Wine starts an ELF file as it is) with its
// output into `output`, and returns what it wrote. Wine gives a Linux program's exit
// status back as -1 whatever it was, so the output is what tells.
std::string runLinuxProgram(const std::wstring& commandLine, const std::string& output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(widen(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return "(cannot create " + output + ")";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!started) return "(cannot start it)";
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
    // The Linux process may still be finishing its output when Wine's handle signals.
    std::string text;
    waitUntil([&] { return !(text = orlo::testing::readFile(output)).empty(); }, seconds(10));
    return text;
}

class LogScenario : public Scenario {
protected:
    std::size_t count(const std::string& part) const {
        const std::string text = logText();
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(LogScenario, TheLinesWrittenJustBeforeACrashOrAKillAreInTheLogAfterwards) {
    installCore();
    installBrowser(true);
    // A crash: the process ends through the crash guard, nothing of the program's own
    // shutdown runs after the fault.
    auto crashed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return count(": connected in ") == 1; }, seconds(10))) << logText();
    ASSERT_TRUE(crashed->crashFromOutside());
    EXPECT_EQ(crashed->exitCode(seconds(60)), static_cast<long>(0xC0000005));
    std::string text = logText();
    EXPECT_NE(text.find("Orlo VPN " ORLO_PROJECT_VERSION " starting with --auto-connect; Windows "), std::string::npos)
        << text;
    EXPECT_NE(text.find("window mode: app window of "), std::string::npos) << text;
    EXPECT_NE(text.find("system proxy on: before "), std::string::npos) << text;
    EXPECT_EQ(count(": connected in "), 1u) << text;
    EXPECT_EQ(text.find("shutting down"), std::string::npos) << "an orderly shutdown ran: " << text;

    // A kill: the process is gone at once; the ring is in the file all the same. (The
    // crashed run's app window stays open; this run opens one of its own.)
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil([&] { return count(": connected in ") == 2; }, seconds(30))) << logText();
    killed->kill();
    killAllNamed(L"brevane-core.exe");
    text = logText();
    EXPECT_EQ(count(": connected in "), 2u) << text;
    EXPECT_EQ(count("connect #1: core started, pid "), 2u) << text;
    EXPECT_EQ(text.find("shutting down"), std::string::npos) << text;
    releaseBrowser();
}

TEST_F(LogScenario, AnExportIsAZipThatUnzipAcceptsWithTheExpectedEntriesAndNoSecret) {
    const std::string planted = "planted-Passw0rd-for-the-export";
    std::filesystem::create_directories(widen(dataDir()));
    orlo::testing::writeFile(dataDir() + "\\app_config.json",
                             R"({"serverIP": "127.0.0.1", "uuid": "planted-uuid-5e5e5e5e", "password": ")" + planted +
                                 R"(", "quotaURL": "http://user:)" + planted + R"(@127.0.0.1:9/api/quota?token=)" +
                                 planted + R"(", "mode": "rule"})");
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const std::string yaml = orlo::testing::readFile(dataDir() + "\\config.yaml");
    const auto secretAt = yaml.find("secret: ");
    ASSERT_NE(secretAt, std::string::npos);
    const std::string controllerSecret = yaml.substr(secretAt + 8, 32);

    const std::vector<DWORD> explorersBefore = processIds(L"explorer.exe");
    const auto reply = orlo::testing::roundTrip(
        page.port,
        orlo::testing::rawRequest("POST", "/local/api/diagnostics", "127.0.0.1:" + std::to_string(page.port),
                                  {{"X-Local-Token", page.token}}, "{}"),
        seconds(60));
    // Explorer was started with the zip selected; the one Wine starts would stay open.
    waitUntil([&] { return processIds(L"explorer.exe").size() > explorersBefore.size(); }, seconds(5));
    for (const DWORD id : processIds(L"explorer.exe"))
        if (std::find(explorersBefore.begin(), explorersBefore.end(), id) == explorersBefore.end())
            if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
                TerminateProcess(p, 0);
                CloseHandle(p);
            }
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto pathAt = reply.body.find("\"path\":\"");
    ASSERT_NE(pathAt, std::string::npos) << reply.body;
    std::string path;
    for (std::size_t i = pathAt + 8; i < reply.body.size() && reply.body[i] != '"'; ++i) {
        if (reply.body[i] == '\\') ++i;  // JSON escapes the backslashes
        path += reply.body[i];
    }
    const std::string name = narrow(std::filesystem::path(widen(path)).filename().wstring());
    EXPECT_EQ(name.rfind("OrloVPN-diagnostics-", 0), 0u) << name;
    const std::string zip = orlo::testing::readFile(path);
    std::filesystem::remove(widen(path));
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);

    // unzip itself, from the Linux side, tests every entry.
    const std::string copy = dir.file("export.zip");
    orlo::testing::writeFile(copy, zip);
    const std::string tested = runLinuxProgram(L"/usr/bin/unzip -tq " + widen(unixPath(widen(copy))),
                                               dir.file("unzip-output.txt"));
    EXPECT_EQ(tested.rfind("No errors detected in compressed data of ", 0), 0u) << tested;
    std::string error;
    const auto entries = orlo::testing::readZip(zip, error);
    ASSERT_TRUE(entries) << error;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OrloVPN.log", "core.log", "app_config.json", "config.yaml",
                                               "system.txt"}));
    for (const auto& e : *entries) {
        SCOPED_TRACE(e.name);
        EXPECT_FALSE(e.bytes.empty());
        for (const std::string& secret : {page.token, controllerSecret, planted, std::string("planted-uuid-5e5e5e5e")})
            EXPECT_EQ(e.bytes.find(secret), std::string::npos) << "found " << secret;
    }
    const std::string& system = entries->back().bytes;
    for (const char* line : {"Program version: " ORLO_PROJECT_VERSION, "Windows: ", "Elevated: ",
                             "Internet Settings: ProxyEnable=1 ProxyServer=\"127.0.0.1:17890\"",
                             "RunOnce value \"OrloVPN\": \"", "WebView2 runtime: none installed",
                             "Window mode: app window of ", "Core: running, pid ", "Connection: connected"})
        EXPECT_NE(system.find(line), std::string::npos) << line << "\n" << system;
}

}  // namespace
}  // namespace orlo::win
