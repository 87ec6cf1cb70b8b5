// The helpers the whole-program scenarios share (scenario_support_windows.h).

#include "scenario_support_windows.h"

#include <cstdio>
#include <sstream>


namespace orlo::win::scenario {

// Takes one snapshot and calls visit on each entry in turn. A visited process may already have
// ended, so callers that care open it and check again. False means the snapshot failed, not that
// nothing was found.
bool forEachProcess(const std::function<void(const PROCESSENTRY32W&)>& visit) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) visit(e);
    CloseHandle(snap);
    return true;
}

std::vector<DWORD> processIds(const wchar_t* image) {
    std::vector<DWORD> ids;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        if (_wcsicmp(e.szExeFile, image) == 0) ids.push_back(e.th32ProcessID);
    });
    return ids;
}

int processesNamed(const wchar_t* image) {
    int n = 0;
    const bool listed = forEachProcess([&](const PROCESSENTRY32W& e) { n += _wcsicmp(e.szExeFile, image) == 0; });
    // -1 keeps "could not list" apart from 0, "none running", so a failed snapshot cannot pass for
    // an empty result.
    return listed ? n : -1;
}

// A zero timeout makes this a poll. The handle needs SYNCHRONIZE access; without it the wait fails
// and the process counts as not running.
bool stillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Compares the full image path, ignoring case, so copies of a program in other folders don't
// count. Processes that cannot be opened are left out of the count.
int processesAt(const std::wstring& path) {
    int n = 0;
    const bool listed = forEachProcess([&](const PROCESSENTRY32W& e) {
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID);
        if (!p) return;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        // An ended process can still be listed and opened while someone holds a handle to it,
        // hence the extra check that it runs.
        if (QueryFullProcessImageNameW(p, 0, image, &size) && _wcsicmp(image, path.c_str()) == 0 && stillRunning(p))
            ++n;
        CloseHandle(p);
    });
    return listed ? n : -1;
}

// Windows keeps the parent's id as it was at creation, so children are still found after the
// parent has ended.
std::vector<DWORD> childrenNamed(DWORD parent, const wchar_t* image) {
    std::vector<DWORD> found;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        if (e.th32ParentProcessID != parent || _wcsicmp(e.szExeFile, image) != 0) return;
        if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID)) {
            if (stillRunning(p)) found.push_back(e.th32ProcessID);
            CloseHandle(p);
        }
    });
    return found;
}

std::vector<DWORD> watchersOf(const Program& program) { return childrenNamed(program.pid(), L"OrloVPN.exe"); }

void endProcess(DWORD pid) {
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(p, 1);
        // TerminateProcess only starts the ending; the wait, at most 10 s, lets callers go on with
        // the process normally gone.
        WaitForSingleObject(p, 10000);
        CloseHandle(p);
    }
}

void killAllNamed(const wchar_t* image) {
    for (const DWORD id : processIds(image)) endProcess(id);
}

// The watchers are looked up by the program's process id and ended first, so none of those found
// is left to see the program die.
void killWithWatcher(Program& program) {
    for (const DWORD watcher : watchersOf(program)) endProcess(watcher);
    program.kill();
}

HWND windowOf(DWORD pid, const wchar_t* cls) {
    // Passing the last window found resumes the search after it; null as the parent searches the
    // top-level windows, hidden ones included.
    for (HWND w = FindWindowExW(nullptr, nullptr, cls, nullptr); w; w = FindWindowExW(nullptr, w, cls, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid) return w;
    }
    return nullptr;
}

std::optional<RawValue> proxyValue(const wchar_t* name) {
    return readRaw(HKEY_CURRENT_USER, kInternetSettings, name);
}

bool proxyPointsAtTheCore() {
    return proxyValue(L"ProxyEnable") == dwordValue(1) && proxyValue(L"ProxyServer") == stringValue(L"127.0.0.1:17890");
}

// Strings are quoted and cut at their first null; other types are shown as hex bytes in stored
// order, so a REG_DWORD of 1 gives "type 4 01000000".
std::string describe(const std::optional<RawValue>& v) {
    if (!v) return "absent";
    std::string out = "type " + std::to_string(v->type) + " ";
    if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(v->bytes.data()), v->bytes.size() / sizeof(wchar_t));
        return out + "\"" + narrow(text.c_str()) + "\"";
    }
    char hex[4];
    for (BYTE b : v->bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

void PrintTo(const ProxyValues& p, std::ostream* os) {
    *os << "{ProxyEnable " << describe(p.enable) << ", ProxyServer " << describe(p.server) << ", ProxyOverride "
        << describe(p.bypass) << "}";
}

// Overwrites the current user's own Internet Settings values and does not put the old ones back.
ProxyValues presetCompanyProxy() {
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", dwordValue(1));
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"proxy.corp.example:8080"));
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyOverride", stringValue(L"*.corp.example;<local>"));
    return ProxyValues{};
}

std::optional<RawValue> logOnNetValue() { return readRaw(HKEY_CURRENT_USER, kRunOnceKey, kRunValueName); }

// Reads port and token out of the address the browser was started with, as its record shows it. If
// either marker is missing, the default Page comes back.
Page pageOf(const std::string& browser) {
    const std::string record = standinRecord(browser, seconds(30));
    Page page;
    const auto at = record.find("http://127.0.0.1:");
    const auto token = record.find("/?token=");
    if (at == std::string::npos || token == std::string::npos) return page;
    page.port = std::atoi(record.c_str() + at + 17);
    // Skips the 8 characters of "/?token=" and takes the 32 after them.
    page.token = record.substr(token + 8, 32);
    return page;
}

// Registry strings may or may not be stored with their ending null, so the text is cut at the
// first one if there is any. An absent value, a non-string and an empty string all give an empty
// result.
std::wstring valueText(const std::optional<RawValue>& v) {
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
    std::wstring text(reinterpret_cast<const wchar_t*>(v->bytes.data()), v->bytes.size() / sizeof(wchar_t));
    return text.substr(0, text.find(L'\0'));
}

// Returns the body whatever the status was; pageState is the variant that checks it.
std::string stateOf(const Page& page) {
    const auto reply = orlo::testing::roundTrip(
        page.port, orlo::testing::rawRequest("GET", "/local/api/state", "127.0.0.1:" + std::to_string(page.port),
                                             {{"X-Local-Token", page.token}}),
        seconds(30));
    return reply.body;
}

orlo::testing::RawReply callPage(const Page& page, const char* method, const std::string& path) {
    return orlo::testing::roundTrip(
        page.port,
        orlo::testing::rawRequest(method, path, "127.0.0.1:" + std::to_string(page.port),
                                  {{"X-Local-Token", page.token}}, std::string(method) == "POST" ? "{}" : ""),
        seconds(30));
}

// Gives a JSON null for any status but 200. With exceptions off, a malformed body gives a
// discarded value instead of throwing.
nlohmann::json pageState(const Page& page) {
    const auto reply = callPage(page, "GET", "/local/api/state");
    if (reply.status != 200) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false);
}

// Collects the windows first and sends afterwards, so a slow window does not hold up the
// enumeration. The result counts windows that handled the message in time, whatever they answered;
// each may take up to 2 s.
int sendToTopLevelWindows(DWORD pid, UINT message, WPARAM wParam) {
    struct Search {
        DWORD pid;
        std::vector<HWND> windows;
    } search{pid, {}};
    EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
            // The callback cannot capture anything, so the search travels through the LPARAM.
            auto* s = reinterpret_cast<Search*>(out);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid) s->windows.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    int answered = 0;
    for (HWND w : search.windows) {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(w, message, wParam, 0, SMTO_ABORTIFHUNG, 2000, &result)) ++answered;
    }
    return answered;
}

// Follows the order Windows uses: suspend, automatic resume, then the resume sent when a user is
// present. Only the first two must reach a window.
void sleepAndWake(DWORD pid) {
    EXPECT_GT(sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMSUSPEND), 0);
    EXPECT_GT(sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC), 0);
    sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
}

// Lists requests as "METHOD target" in log order, for one process if pid is given. An unreadable
// log gives an empty list.
std::vector<std::string> coreRequests(const std::string& dataDir, std::optional<DWORD> pid) {
    std::vector<std::string> out;
    std::string text;
    try {
        text = orlo::testing::readFile(dataDir + "\\requests.log");
    } catch (...) {
        return out;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        // A line that is not a JSON object, such as one only half written, is skipped. A line
        // without a pid counts as 0, so it drops out when a pid is asked for.
        if (!j.is_object() || (pid && j.value("pid", 0LL) != static_cast<long long>(*pid))) continue;
        out.push_back(j.value("method", "") + " " + j.value("target", ""));
    }
    return out;
}

DWORD corePid() {
    const std::vector<DWORD> ids = processIds(L"brevane-core.exe");
    // 0 stands for none as well as for several, since with several no single id would be right.
    return ids.size() == 1 ? ids.front() : 0;
}

// Accepts connections on loopback, counts them and closes each at once. If the port cannot be
// bound, socket_ stays INVALID_SOCKET and no thread starts.
PortListener::PortListener(int port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ == INVALID_SOCKET || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, SOMAXCONN) != 0) {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
        return;
    }
    thread_ = std::thread([this] {
        while (!stop_) {
            // select overwrites the set, so it is filled anew on each round.
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(socket_, &ready);
            // The 50 ms limit lets the loop notice stop_ even when nobody connects.
            timeval wait{0, 50 * 1000};
            if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
            const SOCKET client = accept(socket_, nullptr, nullptr);
            if (client == INVALID_SOCKET) continue;
            ++accepted_;
            closesocket(client);
        }
    });
}

PortListener::~PortListener() {
    stop_ = true;
    // The thread uses socket_, so it must have ended before the socket is closed. After a failed
    // bind there is no thread to join.
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    WSACleanup();
}

}  // namespace orlo::win::scenario
