// The window host over the WebView2 runtime: our own top-level window, the runtime
// found and loaded by us, the browser control embedded through our own COM
// declarations, and a queue that lets other threads run actions on the UI thread.

#include "platform/windows/webview_host_windows.h"

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/windows/registry_windows.h"
#include "platform/windows/resource_ids_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"

namespace orlo::win {
namespace {

// Wakes the UI loop to run the queued actions.
constexpr UINT kDispatchMessage = WM_APP + 0x10;

// --- COM helpers -----------------------------------------------------------------------

// One counted reference to a COM interface of ours (any struct whose first member is
// its vtable pointer), released when it goes out of scope.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller already holds.
    static ComRef adopt(T* p) {
        ComRef r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static ComRef share(T* p) {
        if (p) p->lpVtbl->AddRef(p);
        return adopt(p);
    }
    ComRef(const ComRef& o) : p_(o.p_) {
        if (p_) p_->lpVtbl->AddRef(p_);
    }
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComRef() {
        if (p_) p_->lpVtbl->Release(p_);
    }
    T* get() const { return p_; }
    T* detach() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

bool sameGuid(REFIID a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A completion handler the runtime calls back: our object behind the interface's
// vtable, reference counted, handing the result to a callback on the UI thread.
template <typename Interface, typename Vtbl, typename Result, const GUID& Iid>
class CompletionHandler final : public Interface {
public:
    using Callback = std::function<void(HRESULT, Result*)>;

    // A new handler holding one reference, owned by the returned ComRef.
    static ComRef<Interface> make(Callback callback) {
        return ComRef<Interface>::adopt(new CompletionHandler(std::move(callback)));
    }

private:
    explicit CompletionHandler(Callback callback) : Interface{&kVtbl}, callback_(std::move(callback)) {}

    static CompletionHandler* self(Interface* p) { return static_cast<CompletionHandler*>(p); }

    static HRESULT STDMETHODCALLTYPE queryInterface(Interface* p, REFIID riid, void** out) {
        if (!out) return E_POINTER;
        if (sameGuid(riid, wv2::kIID_IUnknown) || sameGuid(riid, Iid)) {
            *out = p;
            addRef(p);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE addRef(Interface* p) { return ++self(p)->refs_; }
    static ULONG STDMETHODCALLTYPE release(Interface* p) {
        const ULONG left = --self(p)->refs_;
        if (left == 0) delete self(p);
        return left;
    }
    static HRESULT STDMETHODCALLTYPE invoke(Interface* p, HRESULT errorCode, Result* result) {
        // No exception may cross back into the runtime.
        try {
            if (self(p)->callback_) self(p)->callback_(errorCode, result);
        } catch (...) {
        }
        return S_OK;
    }

    static constexpr Vtbl kVtbl{&queryInterface, &addRef, &release, &invoke};
    std::atomic<ULONG> refs_{1};
    Callback callback_;
};

using EnvironmentHandler = CompletionHandler<wv2::EnvironmentCompletedHandler, wv2::EnvironmentCompletedHandlerVtbl,
                                             wv2::ICoreWebView2Environment, wv2::kIID_EnvironmentCompletedHandler>;
using ControllerHandler = CompletionHandler<wv2::ControllerCompletedHandler, wv2::ControllerCompletedHandlerVtbl,
                                            wv2::ICoreWebView2Controller, wv2::kIID_ControllerCompletedHandler>;

// --- Finding the runtime ----------------------------------------------------------------

constexpr wchar_t kStableChannelId[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool pathExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring programFolder() {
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

EnvironmentStarter loaderStarter(const std::wstring& loaderPath) {
    auto module = std::make_shared<ModuleHandle>(loadFromPath(loaderPath));
    if (!*module) return {};
    const auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(GetProcAddress(module->get(), "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) return {};
    return [module, create](const std::wstring& userDataFolder, wv2::EnvironmentCompletedHandler* handler) {
        return create(nullptr, userDataFolder.empty() ? nullptr : userDataFolder.c_str(), nullptr, handler);
    };
}

EnvironmentStarter runtimeStarter(const std::wstring& clientDll) {
    auto module = std::make_shared<ModuleHandle>(loadFromPath(clientDll));
    if (!*module) return {};
    const auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module->get(), "CreateWebViewEnvironmentWithOptionsInternal")));
    if (!create) return {};
    return [module, create](const std::wstring& userDataFolder, wv2::EnvironmentCompletedHandler* handler) {
        constexpr int kEvergreenRuntime = 0;
        return create(true, kEvergreenRuntime, userDataFolder.empty() ? nullptr : userDataFolder.c_str(), nullptr,
                      handler);
    };
}

int floorHalf(int v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

std::wstring findInstalledWebView2Runtime() {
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
        if (pathExists(dll)) return dll;
    }
    return {};
}

EnvironmentStarter findWebView2Runtime() {
    const std::wstring folder = programFolder();
    if (!folder.empty()) {
        const std::wstring loader = folder + L"\\WebView2Loader.dll";
        if (pathExists(loader)) {
            if (EnvironmentStarter starter = loaderStarter(loader)) return starter;
        }
    }
    const std::wstring clientDll = findInstalledWebView2Runtime();
    return clientDll.empty() ? EnvironmentStarter() : runtimeStarter(clientDll);
}

// --- The window ---------------------------------------------------------------------

WebView::WebView(const WebViewOptions& options) : com_(COINIT_APARTMENTTHREADED), options_(options) {}

WebView::~WebView() {
    releaseBrowser();
    if (hwnd_ && IsWindow(hwnd_)) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);  // no more calls into this object
        DestroyWindow(hwnd_);
    }
}

std::unique_ptr<WebView> WebView::create(const WebViewOptions& options) {
    return create(options, findWebView2Runtime());
}

std::unique_ptr<WebView> WebView::create(const WebViewOptions& options, const EnvironmentStarter& starter) {
    // No runtime: answer none before anything is shown.
    if (!starter) return nullptr;
    std::unique_ptr<WebView> view(new WebView(options));
    // The runtime needs a single-threaded apartment on the UI thread.
    if (!SUCCEEDED(view->com_.result())) return nullptr;
    view->starter_ = starter;
    if (!view->createWindow()) return nullptr;
    if (!view->embed(starter)) return nullptr;  // the destructor removes the window
    return view;
}

bool WebView::createWindow() {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    static const bool registered = [module] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &WebView::windowProc;
        wc.hInstance = module;
        // The executable's icon at the system's default size (and the small size for
        // the caption); null when the program carries none.
        wc.hIcon = static_cast<HICON>(
            LoadImageW(module, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        wc.hIconSm = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                   LR_SHARED));
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
        wc.lpszClassName = kMainWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return false;

    // Centred on the primary screen, rounded down. The manifest makes the program
    // per-monitor DPI aware, so these are physical pixels and are not scaled.
    const int left = floorHalf(GetSystemMetrics(SM_CXSCREEN) - options_.width);
    const int top = floorHalf(GetSystemMetrics(SM_CYSCREEN) - options_.height);
    hwnd_ = CreateWindowExW(0, kMainWindowClass, options_.title.c_str(), WS_OVERLAPPEDWINDOW, left, top,
                            options_.width, options_.height, nullptr, nullptr, module, this);
    if (!hwnd_) return false;
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetFocus(hwnd_);
    return true;
}

bool WebView::embed(const EnvironmentStarter& starter) {
    // The answers arrive through this thread's message loop, in two steps: the
    // environment, then the controller that puts the browser into our window.
    enum class Phase { Pending, Ready, Failed };
    struct State {
        Phase phase = Phase::Pending;
        ComRef<wv2::ICoreWebView2Controller> controller;
    };
    auto state = std::make_shared<State>();

    ComRef<wv2::ControllerCompletedHandler> onController =
        ControllerHandler::make([state](HRESULT hr, wv2::ICoreWebView2Controller* controller) {
            if (SUCCEEDED(hr) && controller) {
                state->controller = ComRef<wv2::ICoreWebView2Controller>::share(controller);
                state->phase = Phase::Ready;
            } else {
                state->phase = Phase::Failed;
            }
        });
    const HWND parent = hwnd_;
    ComRef<wv2::EnvironmentCompletedHandler> onEnvironment = EnvironmentHandler::make(
        [state, parent, onController](HRESULT hr, wv2::ICoreWebView2Environment* environment) {
            if (FAILED(hr) || !environment ||
                FAILED(environment->lpVtbl->CreateCoreWebView2Controller(environment, parent, onController.get())))
                state->phase = Phase::Failed;
        });

    if (FAILED(starter(options_.userDataFolder, onEnvironment.get()))) return false;
    while (state->phase == Phase::Pending) {
        MSG msg;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));  // leave it for the outer loop
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (terminated_) return false;  // the window was closed while the browser started
    }
    if (state->phase != Phase::Ready) return false;
    attachController(state->controller.detach());
    return true;
}

void WebView::attachController(wv2::ICoreWebView2Controller* controller) {
    controller_ = controller;  // adopts the reference
    wv2::ICoreWebView2* core = nullptr;
    if (SUCCEEDED(controller_->lpVtbl->get_CoreWebView2(controller_, &core))) webview_ = core;
    if (webview_) {
        wv2::ICoreWebView2Settings* raw = nullptr;
        if (SUCCEEDED(webview_->lpVtbl->get_Settings(webview_, &raw)) && raw) {
            const auto settings = ComRef<wv2::ICoreWebView2Settings>::adopt(raw);
            const BOOL on = options_.developerFeatures ? TRUE : FALSE;
            settings.get()->lpVtbl->put_AreDefaultContextMenusEnabled(settings.get(), on);
            settings.get()->lpVtbl->put_AreDevToolsEnabled(settings.get(), on);
        }
    }
    controller_->lpVtbl->put_IsVisible(controller_, TRUE);
    fitToClientArea();
    if (GetActiveWindow() == hwnd_) controller_->lpVtbl->MoveFocus(controller_, wv2::kMoveFocusProgrammatic);
}

void WebView::fitToClientArea() {
    if (!controller_) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    controller_->lpVtbl->put_Bounds(controller_, client);
}

void WebView::releaseBrowser() {
    if (webview_) {
        webview_->lpVtbl->Release(webview_);
        webview_ = nullptr;
    }
    if (controller_) {
        controller_->lpVtbl->Close(controller_);  // ends the browser processes cleanly
        controller_->lpVtbl->Release(controller_);
        controller_ = nullptr;
    }
}

void WebView::setFixedSize(int width, int height) {
    const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
    SetWindowLongPtrW(hwnd_, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX));
    // The outer size a standard overlapped window needs around this client area, with
    // the frame of the window's own monitor when the system can say (Windows 10 1607+).
    RECT r{0, 0, width, height};
    const auto adjustForDpi = ORLO_SYSTEM_FN(L"user32.dll", AdjustWindowRectExForDpi);
    const auto dpiOf = ORLO_SYSTEM_FN(L"user32.dll", GetDpiForWindow);
    const UINT dpi = dpiOf ? dpiOf(hwnd_) : 0;
    if (!(adjustForDpi && dpi && adjustForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi)))
        AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    fitToClientArea();
}

void WebView::navigate(const std::string& url) {
    if (webview_) webview_->lpVtbl->Navigate(webview_, widen(url).c_str());
}

void WebView::run() {
    while (!terminated_) {
        MSG msg;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) break;  // WM_QUIT or an error
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WebView::dispatch(std::function<void()> action) {
    {
        std::lock_guard lock(queueMu_);
        queue_.push_back(std::move(action));
    }
    PostMessageW(hwnd_, kDispatchMessage, 0, 0);
}

void WebView::runQueuedActions() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queueMu_);
        batch.swap(queue_);
    }
    for (auto& action : batch) {
        try {
            if (action) action();
        } catch (...) {
        }
    }
}

void WebView::terminate() {
    terminated_ = true;
    PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes a loop that is waiting for messages
}

void WebView::destroy() {
    if (!hwnd_ || !IsWindow(hwnd_)) return;
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    // The loop has ended, so handle the close here: the window goes away now rather
    // than lingering while the program shuts down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (IsWindow(hwnd_) && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) break;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }
}

LRESULT CALLBACK WebView::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* view = static_cast<WebView*>(create->lpCreateParams);
        view->hwnd_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    }
    auto* view = reinterpret_cast<WebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!view) return DefWindowProcW(window, message, wParam, lParam);
    try {
        return view->handle(message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

LRESULT WebView::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            fitToClientArea();
            return 0;
        case WM_MOVE:
            if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_);
            return 0;
        case WM_ACTIVATE: {
            const LRESULT result = DefWindowProcW(hwnd_, message, wParam, lParam);
            // Keyboard focus goes into the page whenever the window becomes active.
            if (LOWORD(wParam) != WA_INACTIVE && controller_)
                controller_->lpVtbl->MoveFocus(controller_, wv2::kMoveFocusProgrammatic);
            return result;
        }
        case kDispatchMessage:
            runQueuedActions();
            return 0;
        case WM_DESTROY:
            releaseBrowser();
            terminated_ = true;
            return 0;
        default:
            return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

}  // namespace orlo::win
