/*
 * Gathers facts about the Windows installation as text, picks the folder an export goes into, and
 * opens Explorer on a path. The facts come from ntdll, the registry and the WebView2 lookup, and a
 * source that yields nothing becomes a placeholder text, so the list keeps its four rows. Shell
 * functions are bound at run time, and a failed lookup comes back as an empty string. Text is
 * UTF-8 or wide only at the edges: narrow and widen convert between the program's strings and the
 * system's. No state is kept between calls.
 */
#include "platform/windows/diagnostics_windows.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/windows/registry_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/webview_runtime_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

// The known folders' ids, written out so no GUID library is linked.
constexpr GUID kDownloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
constexpr GUID kDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

std::string knownFolder(const GUID& id) {
    // shell32 and ole32 from the system folder, bound at first use.
    const auto get = ORLO_SYSTEM_FN(L"shell32.dll", SHGetKnownFolderPath);
    const auto release = ORLO_SYSTEM_FN(L"ole32.dll", CoTaskMemFree);
    // Both functions are needed before the first call: without the second, the path the shell
    // allocates could not be freed.
    if (!get || !release) return {};
    PWSTR path = nullptr;
    const HRESULT hr = get(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::string folder = SUCCEEDED(hr) && path ? narrow(path) : std::string();
    // Runs on failure too: the shell leaves the freeing to the caller either way, and
    // CoTaskMemFree ignores null.
    release(path);
    return folder;
}

// A REG_SZ value of the current user's key as text, or "(absent)".
std::string userValue(const wchar_t* subkey, const wchar_t* name) {
    const RegKey key = RegKey::open(HKEY_CURRENT_USER, subkey, KEY_QUERY_VALUE);
    // A key that did not open and a value that could not be read end in the same text.
    const auto value = key ? key.readString(name) : std::nullopt;
    return value ? narrow(*value) : std::string("(absent)");
}

// Explorer from the Windows folder with `arguments`, not waited for.
bool startExplorer(const std::wstring& arguments) {
    wchar_t windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    // On success n is the length without the terminator; a buffer too small gives the size needed
    // instead, so n >= MAX_PATH means nothing usable was written.
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring program = std::wstring(windows, n) + L"\\explorer.exe";
    // Kept in a modifiable string because CreateProcessW may write into its command line.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        log::warn("Explorer did not start: error ", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // Closing the handles does not end Explorer; it only drops this process's references.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace

std::string windowsVersionText() {
    // RtlGetVersion tells the truth whatever the manifest says; ntdll is in every process.
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get =
        ntdll ? reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
    OSVERSIONINFOW info{};
    // The size must be set before the call, as it tells the system which structure it is given.
    info.dwOSVersionInfoSize = sizeof info;
    if (!get || get(&info) != 0) return "unknown";
    std::string text = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                       std::to_string(info.dwBuildNumber);
    const RegKey current =
        RegKey::open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_QUERY_VALUE);
    // Each registry part is optional: with neither, build 22631 reads "10.0.22631".
    if (const auto revision = current ? current.readInteger(L"UBR") : std::nullopt)
        text += "." + std::to_string(*revision);
    if (const auto release = current ? current.readString(L"DisplayVersion") : std::nullopt)
        text += " (" + narrow(*release) + ")";
    return text;
}

std::vector<std::pair<std::string, std::string>> windowsSystemFacts() {
    const InstalledWebView2 runtime = installedWebView2Runtime();
    return {
        {"Windows", windowsVersionText()},
        {"Run value \"OrloVPN\"", userValue(kRunKey, kRunValueName)},
        {"RunOnce value \"OrloVPN\"", userValue(kRunOnceKey, kRunValueName)},
        {"WebView2 runtime", runtime.version.empty() ? std::string("none installed") : narrow(runtime.version)},
    };
}

std::string exportFolder() {
    std::string folder = knownFolder(kDownloads);
    if (folder.empty()) {
        folder = knownFolder(kDesktop);
        log::warn("diagnostics: no Downloads folder; the desktop is used");
    }
    return folder;
}

bool openInExplorer(const std::string& folder) { return startExplorer(L"\"" + widen(folder) + L"\""); }

// The switch stays outside the quotes, which hold a path with spaces together: /select,"C:\My
// Files\a.zip".
bool selectInExplorer(const std::string& file) { return startExplorer(L"/select,\"" + widen(file) + L"\""); }

}  // namespace orlo::win
