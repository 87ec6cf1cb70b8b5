// Finding the WebView2 runtime and binding its entry point.
//
// Order: the installed runtime first. The program ships no WebView2Loader.dll, so a
// file of that name beside it is either a leftover or a plant; preferring it would
// let whoever can write into the program's folder (a Downloads folder, say) run code
// inside the program. The loader is used only on a machine whose registry names no
// installed runtime.
//
// Lifetime: once an export of a runtime DLL has been called, the DLL is pinned for the
// life of the process. The call starts the runtime's own threads, creates hidden
// windows on the calling thread whose window procedures live in that DLL, and hands
// the DLL our completion handlers, which it may call later -- also after we have given
// up and gone on to a fallback that pumps messages on the same thread. Unloading it
// would leave those windows and threads running unmapped code.

#include "platform/windows/webview_runtime_windows.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/windows/registry_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

constexpr wchar_t kStableChannelId[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool pathExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring runningProgramFolder() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            std::wstring path(buf.data(), n);
            const auto slash = path.find_last_of(L"\\/");
            return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

// "pv" holds the installed version; "0.0.0.0" (or anything unreadable) means the
// runtime was removed and only its key is left.
bool isInstalledVersion(const std::wstring& version) {
    bool anyNonZero = false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t dot = std::min(version.find(L'.', start), version.size());
        const std::wstring part = version.substr(start, dot - start);
        if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
        if (part.find_first_not_of(L'0') != std::wstring::npos) anyNonZero = true;
        ++parts;
        start = dot + 1;
    }
    return parts == 4 && anyNonZero;
}

struct RuntimeScope {
    HKEY root;
    const wchar_t* clientsKey;
    const wchar_t* clientStateKey;
    REGSAM clientStateView;
};

// A library from a full path; its own dependencies from its folder or the system folder.
ModuleHandle loadFromPath(const std::wstring& path) {
    return ModuleHandle(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Keeps the module that holds `exported` loaded until the process ends, whatever
// FreeLibrary calls follow.
void pinModuleOf(const void* exported) {
    HMODULE ignored = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       static_cast<LPCWSTR>(exported), &ignored);
}

// The export `name` of the DLL at `path` as a starter. Until the starter is first
// called, the DLL is held by the starter alone and goes away with it.
template <typename Fn, typename Call>
EnvironmentStarter starterFor(const std::wstring& path, const char* name, Call call) {
    auto module = std::make_shared<ModuleHandle>(loadFromPath(path));
    if (!*module) return {};
    const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module->get(), name)));
    if (!fn) return {};
    return [module, fn, call](const std::wstring& userDataFolder, wv2::EnvironmentCompletedHandler* handler) {
        pinModuleOf(reinterpret_cast<const void*>(fn));
        return call(fn, userDataFolder.empty() ? nullptr : userDataFolder.c_str(), handler);
    };
}

EnvironmentStarter loaderStarter(const std::wstring& loaderPath) {
    return starterFor<wv2::CreateEnvironmentWithOptionsFn>(
        loaderPath, "CreateCoreWebView2EnvironmentWithOptions",
        [](wv2::CreateEnvironmentWithOptionsFn create, const wchar_t* folder, wv2::EnvironmentCompletedHandler* h) {
            return create(nullptr, folder, nullptr, h);
        });
}

EnvironmentStarter runtimeStarter(const std::wstring& clientDll) {
    return starterFor<wv2::CreateEnvironmentInternalFn>(
        clientDll, "CreateWebViewEnvironmentWithOptionsInternal",
        [](wv2::CreateEnvironmentInternalFn create, const wchar_t* folder, wv2::EnvironmentCompletedHandler* h) {
            constexpr int kEvergreenRuntime = 0;
            return create(true, kEvergreenRuntime, folder, nullptr, h);
        });
}

}  // namespace

std::wstring findInstalledWebView2Runtime() { return installedWebView2Runtime().dll; }

InstalledWebView2 installedWebView2Runtime() {
    const std::wstring id = kStableChannelId;
    const RuntimeScope scopes[] = {
        // Per-machine install on 64-bit Windows: the 32-bit view of the registry.
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\",
         L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\", KEY_WOW64_32KEY},
        // Per-user install.
        {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\",
         L"Software\\Microsoft\\EdgeUpdate\\ClientState\\", 0},
    };
    for (const RuntimeScope& s : scopes) {
        const RegKey clients = RegKey::open(s.root, s.clientsKey + id, KEY_QUERY_VALUE);
        const auto version = clients.readString(L"pv");
        if (!version || !isInstalledVersion(*version)) continue;
        const RegKey state = RegKey::open(s.root, s.clientStateKey + id, KEY_QUERY_VALUE | s.clientStateView);
        const auto folder = state.readString(L"EBWebView");
        if (!folder || folder->empty()) continue;
        const std::wstring dll = *folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
        if (pathExists(dll)) return {dll, *version};
    }
    return {};
}

EnvironmentStarter findWebView2Runtime() {
    return findWebView2Runtime(runningProgramFolder());
}

EnvironmentStarter findWebView2Runtime(const std::wstring& programFolder) {
    // An installed runtime that cannot be loaded is not replaced by a loader found
    // beside the program: that file would be exactly as untrusted as above.
    const InstalledWebView2 installed = installedWebView2Runtime();
    if (!installed.dll.empty()) {
        log::info("web view: WebView2 runtime ", narrow(installed.version), " installed");
        return runtimeStarter(installed.dll);
    }
    if (programFolder.empty()) return {};
    const std::wstring loader = programFolder + L"\\WebView2Loader.dll";
    log::info("web view: no WebView2 runtime installed; ",
              pathExists(loader) ? "WebView2Loader.dll beside the program is used" : "no loader beside the program");
    return pathExists(loader) ? loaderStarter(loader) : EnvironmentStarter();
}

}  // namespace orlo::win
