// One GET of fetchUrl on Windows, through WinHTTP and the system's TLS and
// certificate store.
//
// The session is opened with WINHTTP_ACCESS_TYPE_NO_PROXY: the request goes straight
// to the server. While connected, the user's system proxy points at our own core;
// going through it would make the quota depend on the core being up (and fail with
// a stale proxy setting after a crash), and the quota must be read whether or not a
// connection is up.
//
// WinHTTP's own redirect handling is switched off: fetchUrl follows redirects itself,
// so the limit and the resolution of relative locations are the same on every
// platform. The deadline is enforced by setting every WinHTTP time-out to the time
// left before each blocking call.
//
// WinHTTP is bound at first use from the system folder's winhttp.dll, not imported:
// it is not one of the DLLs Windows always takes from the system folder, so an
// import would make the loader pick up a winhttp.dll planted beside the program.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>

#include "net/fetch_hop.h"
#include "net/http_client.h"
#include "platform/windows/system_library_windows.h"

namespace orlo::net {

bool setExtraTrustedCaFile(const std::string&) { return false; }

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kWinHttp[] = L"winhttp.dll";

// The WinHTTP functions this file uses, each with its declared signature.
struct WinHttpApi {
    decltype(&::WinHttpOpen) open = nullptr;
    decltype(&::WinHttpConnect) connect = nullptr;
    decltype(&::WinHttpOpenRequest) openRequest = nullptr;
    decltype(&::WinHttpSetOption) setOption = nullptr;
    decltype(&::WinHttpSetTimeouts) setTimeouts = nullptr;
    decltype(&::WinHttpSendRequest) sendRequest = nullptr;
    decltype(&::WinHttpReceiveResponse) receiveResponse = nullptr;
    decltype(&::WinHttpQueryHeaders) queryHeaders = nullptr;
    decltype(&::WinHttpQueryDataAvailable) queryDataAvailable = nullptr;
    decltype(&::WinHttpReadData) readData = nullptr;
    decltype(&::WinHttpCloseHandle) closeHandle = nullptr;

    bool complete() const {
        return open && connect && openRequest && setOption && setTimeouts && sendRequest && receiveResponse &&
               queryHeaders && queryDataAvailable && readData && closeHandle;
    }
};

const WinHttpApi& winHttp() {
    static const WinHttpApi api = [] {
        WinHttpApi a;
        a.open = ORLO_SYSTEM_FN(kWinHttp, WinHttpOpen);
        a.connect = ORLO_SYSTEM_FN(kWinHttp, WinHttpConnect);
        a.openRequest = ORLO_SYSTEM_FN(kWinHttp, WinHttpOpenRequest);
        a.setOption = ORLO_SYSTEM_FN(kWinHttp, WinHttpSetOption);
        a.setTimeouts = ORLO_SYSTEM_FN(kWinHttp, WinHttpSetTimeouts);
        a.sendRequest = ORLO_SYSTEM_FN(kWinHttp, WinHttpSendRequest);
        a.receiveResponse = ORLO_SYSTEM_FN(kWinHttp, WinHttpReceiveResponse);
        a.queryHeaders = ORLO_SYSTEM_FN(kWinHttp, WinHttpQueryHeaders);
        a.queryDataAvailable = ORLO_SYSTEM_FN(kWinHttp, WinHttpQueryDataAvailable);
        a.readData = ORLO_SYSTEM_FN(kWinHttp, WinHttpReadData);
        a.closeHandle = ORLO_SYSTEM_FN(kWinHttp, WinHttpCloseHandle);
        return a;
    }();
    return api;
}

// Only made once winHttp() is known to be complete.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h) : h_(h) {}
    ~InternetHandle() {
        if (h_) winHttp().closeHandle(h_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

FetchHop failedHop(const char* operation, DWORD code) {
    FetchHop hop;
    hop.error = std::string(operation) + ": " +
                (code == ERROR_WINHTTP_TIMEOUT ? std::string("timed out") : "WinHTTP error " + std::to_string(code));
    return hop;
}

// Every WinHTTP time-out set to what is left of the deadline; false when none is.
bool limitTo(HINTERNET request, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // 0 would mean "no time-out" to WinHTTP.
    const int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    winHttp().setTimeouts(request, ms, ms, ms, ms);
    DWORD responseMs = static_cast<DWORD>(ms);
    winHttp().setOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs);
    return true;
}

int statusOf(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!winHttp().queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return static_cast<int>(status);
}

std::string locationOf(HINTERNET request) {
    DWORD size = 0;
    winHttp().queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!winHttp().queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    return narrow(value);
}

void readBody(HINTERNET request, Clock::time_point deadline, std::size_t maxBody, std::string& body) {
    char chunk[16 * 1024];
    // A failure or the deadline ends the body; what was read counts. Asking what is
    // available first keeps a read from waiting for a full buffer that a stalled
    // server never sends, and from dropping the part it did send.
    while (body.size() < maxBody && limitTo(request, deadline)) {
        DWORD available = 0;
        if (!winHttp().queryDataAvailable(request, &available) || available == 0) return;
        const DWORD want = static_cast<DWORD>(std::min({sizeof chunk, maxBody - body.size(), std::size_t{available}}));
        DWORD got = 0;
        if (!winHttp().readData(request, chunk, want, &got) || got == 0) return;
        body.append(chunk, got);
    }
}

}  // namespace

FetchHop fetchOnce(const Url& url, Clock::time_point deadline, std::size_t maxBody) {
    const WinHttpApi& api = winHttp();
    if (!api.complete()) return failedHop("WinHTTP", ERROR_MOD_NOT_FOUND);
    InternetHandle session(api.open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failedHop("WinHttpOpen", GetLastError());
    InternetHandle connection(
        api.connect(session.get(), widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
    if (!connection) return failedHop("WinHttpConnect", GetLastError());
    InternetHandle request(api.openRequest(connection.get(), L"GET", widen(url.target).c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              url.https() ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failedHop("WinHttpOpenRequest", GetLastError());

    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    api.setOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);

    if (!limitTo(request.get(), deadline)) return failedHop("send", ERROR_WINHTTP_TIMEOUT);
    if (!api.sendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return failedHop("send", GetLastError());
    if (!limitTo(request.get(), deadline)) return failedHop("receive", ERROR_WINHTTP_TIMEOUT);
    if (!api.receiveResponse(request.get(), nullptr)) return failedHop("receive", GetLastError());

    FetchHop hop;
    hop.replied = true;
    hop.status = statusOf(request.get());
    hop.location = locationOf(request.get());
    if (isRedirectStatus(hop.status) && !hop.location.empty()) return hop;
    readBody(request.get(), deadline, maxBody, hop.body);
    return hop;
}

}  // namespace detail

}  // namespace orlo::net
