/*
 * Starts a program without handing on an elevation that the user's desktop does not have.
 * startAsDesktopUser asks its seams for two elevations, lets routeFor choose a route from them,
 * and calls the seam for that route. The direct route is CreateProcessW; the shell route walks
 * over COM from the desktop window to the shell's automation object and asks it to run the file.
 * When the chosen route fails, no other is tried.
 */
#include "platform/windows/start_as_user_windows.h"

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shobjidl.h>

#include "platform/windows/com_windows.h"
#include "platform/windows/handle_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";
constexpr wchar_t kOle32[] = L"ole32.dll";
constexpr wchar_t kOleAut32[] = L"oleaut32.dll";

// The documented class and interface ids of the shell's automation objects.
constexpr GUID kClsidShellWindows = {0x9ba05972, 0xf6a8, 0x11cf, {0xa4, 0x42, 0x00, 0xa0, 0xc9, 0x0a, 0x8f, 0x39}};
constexpr GUID kIidShellWindows = {0x85cb6900, 0x4d95, 0x11cf, {0x96, 0x0c, 0x00, 0x80, 0xc7, 0xf4, 0xee, 0x85}};
constexpr GUID kIidServiceProvider = {0x6d5140c1, 0x7436, 0x11ce, {0x80, 0x34, 0x00, 0xaa, 0x00, 0x60, 0x09, 0xfa}};
constexpr GUID kSidTopLevelBrowser = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};
constexpr GUID kIidShellBrowser = {0x000214e2, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidDispatch = {0x00020400, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidShellFolderViewDual = {0xe7a1af80, 0x4d96, 0x11cf, {0x96, 0x0c, 0x00, 0x80, 0xc7, 0xf4, 0xee, 0x85}};
constexpr GUID kIidShellDispatch2 = {0xa4c6892c, 0x3ba9, 0x11d2, {0x9d, 0xea, 0x00, 0xc0, 0x4f, 0xb1, 0x61, 0x62}};

// One reference to a COM interface, released when it goes out of scope.
template <typename T>
class Unknown {
public:
    Unknown() = default;
    ~Unknown() {
        if (p_) p_->Release();
    }
    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;
    T* get() const { return p_; }
    // Hands the raw slot to a call that fills it. An old pointer would be overwritten unreleased,
    // so use it once, on an empty object.
    T** out() { return &p_; }
    void** outVoid() { return reinterpret_cast<void**>(&p_); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A BSTR from oleaut32 (bound from the system folder), freed with it.
class BString {
public:
    explicit BString(const std::wstring& text) {
        if (const auto alloc = ORLO_SYSTEM_FN(kOleAut32, SysAllocString)) s_ = alloc(text.c_str());
    }
    ~BString() {
        if (s_) {
            if (const auto free = ORLO_SYSTEM_FN(kOleAut32, SysFreeString)) free(s_);
        }
    }
    BString(const BString&) = delete;
    BString& operator=(const BString&) = delete;
    BSTR get() const { return s_; }

private:
    BSTR s_ = nullptr;
};

// The VARIANT only borrows the string: `text` must outlive it, and VariantClear on it would free
// the BSTR a second time.
VARIANT textVariant(const BString& text) {
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = text.get();
    return v;
}

// C:\Apps\a.exe gives C:\Apps; a bare a.exe has no separator and gives an empty string.
std::wstring folderOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The elevation of a process's token; nullopt when it cannot be read.
std::optional<bool> processElevation(DWORD pid) {
    const auto openToken = ORLO_SYSTEM_FN(kAdvapi, OpenProcessToken);
    const auto query = ORLO_SYSTEM_FN(kAdvapi, GetTokenInformation);
    if (!openToken || !query) return std::nullopt;
    // The limited right is enough to open the token and is granted for more processes than the
    // full query right.
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    HANDLE raw = nullptr;
    if (!openToken(process.get(), TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    if (!query(token.get(), TokenElevation, &elevation, sizeof elevation, &length)) return std::nullopt;
    return elevation.TokenIsElevated != 0;
}

bool runningUnderWine() {
    // ntdll is loaded in every process, so looking it up is enough; Wine's copy exports this
    // function and Windows' own does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Raymond Chen's way to start a program from the desktop shell: the desktop's shell
// view, its automation object, and the Shell.Application object behind it, whose
// ShellExecute runs in Explorer's process with Explorer's token.
bool shellExecuteFromDesktop(const std::wstring& path) {
    // Declared first so that it is destroyed last: the interface pointers below must be released
    // before the apartment goes.
    const ComApartment com;
    if (!com.usable()) return false;
    const auto create = ORLO_SYSTEM_FN(kOle32, CoCreateInstance);
    if (!create) return false;
    Unknown<IShellWindows> windows;
    if (FAILED(create(kClsidShellWindows, nullptr, CLSCTX_LOCAL_SERVER, kIidShellWindows, windows.outVoid())))
        return false;
    VARIANT none{};  // VT_EMPTY
    long hwnd = 0;
    Unknown<IDispatch> desktop;
    // Only S_OK with a pointer counts as a found desktop; another success code, which FAILED would
    // let through, does not.
    if (windows.get()->FindWindowSW(&none, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out()) != S_OK ||
        !desktop)
        return false;
    Unknown<IServiceProvider> services;
    // From here each object is asked for the next: browser, active view, the view's background
    // object, folder view, application, dispatch. A missing link ends the walk with false, and the
    // destructors release what was gathered.
    if (FAILED(desktop.get()->QueryInterface(kIidServiceProvider, services.outVoid()))) return false;
    Unknown<IShellBrowser> browser;
    if (FAILED(services.get()->QueryService(kSidTopLevelBrowser, kIidShellBrowser, browser.outVoid()))) return false;
    Unknown<IShellView> view;
    if (FAILED(browser.get()->QueryActiveShellView(view.out())) || !view) return false;
    Unknown<IDispatch> background;
    if (FAILED(view.get()->GetItemObject(SVGIO_BACKGROUND, kIidDispatch, background.outVoid()))) return false;
    Unknown<IShellFolderViewDual> folderView;
    if (FAILED(background.get()->QueryInterface(kIidShellFolderViewDual, folderView.outVoid()))) return false;
    Unknown<IDispatch> application;
    if (FAILED(folderView.get()->get_Application(application.out())) || !application) return false;
    Unknown<IShellDispatch2> shell;
    if (FAILED(application.get()->QueryInterface(kIidShellDispatch2, shell.outVoid()))) return false;
    const BString file(path);
    const BString folder(folderOf(path));
    const BString noText(L"");
    VARIANT show{};
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    // The file name is checked for null, since without it there is nothing to run. True means the
    // shell took the call; no process handle comes back to confirm the start.
    return file.get() && SUCCEEDED(shell.get()->ShellExecute(file.get(), textVariant(noText), textVariant(folder),
                                                             textVariant(noText), show));
}

bool createProcessDirectly(const std::wstring& path) {
    // CreateProcessW may write into its command line, hence a modifiable string. The quotes keep a
    // path with spaces together as the program's first argument.
    std::wstring commandLine = L"\"" + path + L"\"";
    // A bare file name has no folder; the null passed then makes the new process take this one's
    // working folder.
    const std::wstring folder = folderOf(path);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

const char* nameOf(StartRoute route) {
    switch (route) {
        case StartRoute::Directly: return "directly";
        case StartRoute::ThroughShell: return "through the desktop shell";
        case StartRoute::NotStarted: return "none (it would run elevated)";
    }
    return "?";
}

}  // namespace

// An unelevated caller does not need the desktop's answer: (false, nullopt) gives Directly, while
// (true, nullopt) gives NotStarted, (true, false) ThroughShell and (true, true) Directly.
StartRoute routeFor(bool selfElevated, std::optional<bool> desktopElevated) {
    if (!selfElevated) return StartRoute::Directly;
    if (!desktopElevated) return StartRoute::NotStarted;
    return *desktopElevated ? StartRoute::Directly : StartRoute::ThroughShell;
}

std::optional<bool> desktopElevation() {
    // The shell window is asked first, so the Wine answer is used only when there is none. An
    // owner id of 0 counts as unelevated, like an unreadable token.
    if (const HWND shell = GetShellWindow()) {
        DWORD pid = 0;
        GetWindowThreadProcessId(shell, &pid);
        // A token that cannot be read is taken for an unelevated one: the start then
        // goes through the shell, which is right either way.
        return pid ? processElevation(pid).value_or(false) : false;
    }
    if (runningUnderWine()) return isElevated();
    return std::nullopt;
}

UserStartSeams systemUserStartSeams() {
    return UserStartSeams{&isElevated, &desktopElevation, &shellExecuteFromDesktop, &createProcessDirectly};
}

StartRoute startAsDesktopUser(const std::wstring& path, const UserStartSeams& seams) {
    const bool self = seams.selfElevated();
    const std::optional<bool> desktop = seams.desktopElevated();
    const StartRoute route = routeFor(self, desktop);
    bool started = false;
    switch (route) {
        case StartRoute::Directly: started = seams.startDirectly(path); break;
        case StartRoute::ThroughShell: started = seams.startThroughShell(path); break;
        case StartRoute::NotStarted: break;
    }
    log::info("start as the desktop's user: elevated=", self, " desktop=",
              desktop ? (*desktop ? "elevated" : "not elevated") : "no shell", "; route: ", nameOf(route),
              route == StartRoute::NotStarted ? "" : (started ? "; started" : "; the start failed"));
    // The log names the route chosen, the return value the route that worked: a failed shell start
    // is logged as going through the desktop shell but returned as NotStarted.
    return started ? route : StartRoute::NotStarted;
}

}  // namespace orlo::win
