#pragma once
// An in-process stand-in for the WebView2 runtime, built on the same COM declarations
// as the window host: an environment, a controller, the web view and its settings,
// each recording what the host asked of it. Completions arrive later through the
// UI thread's message loop (a thread timer), as the real runtime's do; a controller
// completion can be held back until the test releases it (a slow first start). A test
// raises the web view's process-failure event with raiseProcessFailed; a runtime of
// before the "2"/"3"/"5" interfaces is played with RuntimeScript::oldRuntime, one
// before Settings5 alone with RuntimeScript::noSettings5.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/webview2_abi_windows.h"
#include "platform/windows/webview_host_windows.h"

namespace orlo::testing::win {

namespace wv2 = orlo::win::wv2;

// What the host did to the runtime.
struct RuntimeRecord {
    int starts = 0;  // environments asked for
    std::wstring userDataFolder;
    HWND parent = nullptr;
    std::vector<RECT> bounds;
    std::optional<BOOL> visible;
    std::optional<BOOL> devTools;
    std::optional<BOOL> contextMenus;
    std::optional<BOOL> zoomControl;
    std::optional<BOOL> browserKeys;  // Settings3's browser accelerator keys
    std::optional<BOOL> pinchZoom;    // Settings5's touchpad and touch-screen pinch
    // WEBVIEW2_DEFAULT_BACKGROUND_COLOR at each start (empty text: not set).
    std::vector<std::wstring> backgroundVariables;
    // Controller2's default background (0xAARRGGBB) as last put, and as it was when
    // the control was made visible.
    std::optional<std::uint32_t> defaultBackground;
    std::optional<std::uint32_t> backgroundWhenShown;
    std::vector<std::wstring> navigations;
    std::function<void()> onNavigate;  // runs after each navigation is recorded
    int reloads = 0;
    std::function<void()> onReload;  // runs after each reload is recorded
    int moveFocus = 0;
    int positionChanged = 0;
    int closed = 0;
    int liveObjects = 0;  // fake COM objects not yet released
    // The web view whose process-failure handler is registered now, if any.
    void* failureTarget = nullptr;
    // The page's visibility and sleep in order: "hidden", "shown", "suspend", "resume".
    std::vector<std::string> pageLog;
    int suspendsCompleted = 0;  // TrySuspend completion handlers the fake has called
};

// Where the fake runtime fails, if anywhere.
struct RuntimeScript {
    HRESULT start = S_OK;              // the starter's own result
    HRESULT environment = S_OK;        // the environment completion
    HRESULT createController = S_OK;   // CreateCoreWebView2Controller's own result
    HRESULT controller = S_OK;         // the controller completion
    bool holdController = false;       // the controller completion waits for releaseHeld()
    bool oldRuntime = false;           // no ICoreWebView2Controller2, ICoreWebView2Settings3 or 5, ICoreWebView2_3
    bool noSettings5 = false;          // ICoreWebView2Settings3, but no ICoreWebView2Settings5
    HRESULT trySuspend = S_OK;         // TrySuspend's own result
    // Runs (on the UI thread) when the host asks for the controller, with its window.
    std::function<void(HWND parent)> onControllerRequested;
};

// Slots the host has no business calling stay null (a call would crash the test).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fake {

inline bool sameIid(REFIID a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline std::deque<std::function<void()>>& pendingCompletions() {
    static std::deque<std::function<void()>> q;
    return q;
}

inline void CALLBACK runCompletion(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (pendingCompletions().empty()) return;
    auto next = std::move(pendingCompletions().front());
    pendingCompletions().pop_front();
    next();
}

// Runs `fn` from the calling thread's message loop.
inline void later(std::function<void()> fn) {
    pendingCompletions().push_back(std::move(fn));
    SetTimer(nullptr, 0, 0, &runCompletion);
}

inline std::deque<std::function<void()>>& heldCompletions() {
    static std::deque<std::function<void()>> q;
    return q;
}

// Lets every held-back completion arrive through the calling thread's message loop.
inline void releaseHeld() {
    auto held = std::move(heldCompletions());
    heldCompletions().clear();
    for (auto& fn : held) later(std::move(fn));
}

// The IUnknown part every fake shares.
template <typename Self, typename I>
struct Unknown {
    static HRESULT STDMETHODCALLTYPE queryInterface(I* p, REFIID riid, void** out) {
        if (!static_cast<Self*>(p)->answers(riid)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = p;
        ++static_cast<Self*>(p)->refs;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE addRef(I* p) { return ++static_cast<Self*>(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(I* p) {
        auto* self = static_cast<Self*>(p);
        const ULONG left = --self->refs;
        if (left == 0) delete self;
        return left;
    }
};

// Counts itself in the record while alive.
struct Counted {
    explicit Counted(RuntimeRecord* r) : rec(r) { ++rec->liveObjects; }
    ~Counted() { --rec->liveObjects; }
    RuntimeRecord* rec;
    ULONG refs = 1;
};

// Made as ICoreWebView2Settings5, whose table begins with the Settings and Settings3 ones.
struct Settings : wv2::ICoreWebView2Settings5, Counted {
    using U = Unknown<Settings, wv2::ICoreWebView2Settings5>;
    Settings(RuntimeRecord* r, bool modern, bool five)
        : wv2::ICoreWebView2Settings5{&vtbl()}, Counted(r), modern(modern), five(five) {}
    static Settings* self(wv2::ICoreWebView2Settings5* p) { return static_cast<Settings*>(p); }
    bool answers(REFIID iid) const {
        return sameIid(iid, wv2::kIID_IUnknown) || sameIid(iid, wv2::kIID_ICoreWebView2Settings) ||
               (modern && sameIid(iid, wv2::kIID_ICoreWebView2Settings3)) ||
               (modern && five && sameIid(iid, wv2::kIID_ICoreWebView2Settings5));
    }
    wv2::ICoreWebView2Settings* base() { return reinterpret_cast<wv2::ICoreWebView2Settings*>(this); }
    static const wv2::Settings5Vtbl& vtbl() {
        static const wv2::Settings5Vtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .put_AreDevToolsEnabled = [](wv2::ICoreWebView2Settings5* p, BOOL on) -> HRESULT {
                self(p)->rec->devTools = on;
                return S_OK;
            },
            .put_AreDefaultContextMenusEnabled = [](wv2::ICoreWebView2Settings5* p, BOOL on) -> HRESULT {
                self(p)->rec->contextMenus = on;
                return S_OK;
            },
            .put_IsZoomControlEnabled = [](wv2::ICoreWebView2Settings5* p, BOOL on) -> HRESULT {
                self(p)->rec->zoomControl = on;
                return S_OK;
            },
            .put_AreBrowserAcceleratorKeysEnabled = [](wv2::ICoreWebView2Settings5* p, BOOL on) -> HRESULT {
                self(p)->rec->browserKeys = on;
                return S_OK;
            },
            .put_IsPinchZoomEnabled = [](wv2::ICoreWebView2Settings5* p, BOOL on) -> HRESULT {
                self(p)->rec->pinchZoom = on;
                return S_OK;
            },
        };
        return v;
    }
    bool modern;
    bool five;
};

// The arguments of one process-failure event.
struct FailureArgs : wv2::ICoreWebView2ProcessFailedEventArgs, Counted {
    using U = Unknown<FailureArgs, wv2::ICoreWebView2ProcessFailedEventArgs>;
    FailureArgs(RuntimeRecord* r, wv2::ProcessFailedKind k)
        : wv2::ICoreWebView2ProcessFailedEventArgs{&vtbl()}, Counted(r), kind(k) {}
    bool answers(REFIID) const { return true; }
    static const wv2::ProcessFailedEventArgsVtbl& vtbl() {
        static const wv2::ProcessFailedEventArgsVtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .get_ProcessFailedKind = [](wv2::ICoreWebView2ProcessFailedEventArgs* p,
                                        wv2::ProcessFailedKind* out) -> HRESULT {
                *out = static_cast<FailureArgs*>(p)->kind;
                return S_OK;
            },
        };
        return v;
    }
    wv2::ProcessFailedKind kind;
};

// The table of a web view that is also an ICoreWebView2_3: ICoreWebView2's slots, the
// ones up to ICoreWebView2_3's own, then those, where WebView2_3Vtbl has them.
struct Core3Vtbl {
    wv2::WebView2Vtbl webView2;  // slots 0-31
    void* slots32To67[36];
    decltype(wv2::WebView2_3Vtbl::TrySuspend) TrySuspend;
    decltype(wv2::WebView2_3Vtbl::Resume) Resume;
    decltype(wv2::WebView2_3Vtbl::get_IsSuspended) get_IsSuspended;
};
static_assert(offsetof(Core3Vtbl, TrySuspend) == offsetof(wv2::WebView2_3Vtbl, TrySuspend));
static_assert(offsetof(Core3Vtbl, get_IsSuspended) == offsetof(wv2::WebView2_3Vtbl, get_IsSuspended));

// Made with both tables in one (Core3Vtbl); it answers for ICoreWebView2_3 unless it
// plays a runtime before it.
struct Core : wv2::ICoreWebView2, Counted {
    using U = Unknown<Core, wv2::ICoreWebView2>;
    Core(RuntimeRecord* r, bool modern, bool five, HRESULT trySuspend)
        : wv2::ICoreWebView2{&vtbl().webView2}, Counted(r), modern(modern), five(five), trySuspend(trySuspend) {}
    ~Core() { dropHandler(); }
    static Core* self(wv2::ICoreWebView2* p) { return static_cast<Core*>(p); }
    static Core* self(wv2::ICoreWebView2_3* p) { return self(reinterpret_cast<wv2::ICoreWebView2*>(p)); }
    bool answers(REFIID iid) const {
        return sameIid(iid, wv2::kIID_IUnknown) || sameIid(iid, wv2::kIID_ICoreWebView2) ||
               (modern && sameIid(iid, wv2::kIID_ICoreWebView2_3));
    }
    void dropHandler() {
        if (!failed) return;
        failed->lpVtbl->Release(failed);
        failed = nullptr;
        if (rec->failureTarget == this) rec->failureTarget = nullptr;
    }
    static const Core3Vtbl& vtbl() {
        static const Core3Vtbl v = {
          .webView2 = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .get_Settings = [](wv2::ICoreWebView2* p, wv2::ICoreWebView2Settings** out) -> HRESULT {
                *out = (new Settings(self(p)->rec, self(p)->modern, self(p)->five))->base();
                return S_OK;
            },
            .Navigate = [](wv2::ICoreWebView2* p, LPCWSTR uri) -> HRESULT {
                self(p)->rec->navigations.emplace_back(uri);
                if (self(p)->rec->onNavigate) self(p)->rec->onNavigate();
                return S_OK;
            },
            .add_ProcessFailed = [](wv2::ICoreWebView2* p, wv2::ProcessFailedEventHandler* handler,
                                    wv2::EventRegistrationToken* token) -> HRESULT {
                Core* core = self(p);
                core->dropHandler();  // one handler is all the host ever registers
                handler->lpVtbl->AddRef(handler);
                core->failed = handler;
                core->rec->failureTarget = core;
                token->value = 4711;
                return S_OK;
            },
            .remove_ProcessFailed = [](wv2::ICoreWebView2* p, wv2::EventRegistrationToken token) -> HRESULT {
                if (token.value != 4711) return E_INVALIDARG;
                self(p)->dropHandler();
                return S_OK;
            },
            .Reload = [](wv2::ICoreWebView2* p) -> HRESULT {
                ++self(p)->rec->reloads;
                if (self(p)->rec->onReload) self(p)->rec->onReload();
                return S_OK;
            },
          },
            // As the runtime: only a hidden control's page can be suspended; the outcome
            // comes later through the message loop.
            .TrySuspend = [](wv2::ICoreWebView2_3* p, wv2::TrySuspendCompletedHandler* handler) -> HRESULT {
                Core* core = self(p);
                RuntimeRecord* rec = core->rec;
                if (FAILED(core->trySuspend)) return core->trySuspend;
                rec->pageLog.push_back("suspend");
                const BOOL hidden = rec->visible == FALSE;
                handler->lpVtbl->AddRef(handler);
                later([rec, handler, hidden] {
                    handler->lpVtbl->Invoke(handler, S_OK, hidden);
                    handler->lpVtbl->Release(handler);
                    ++rec->suspendsCompleted;
                });
                return S_OK;
            },
            .Resume = [](wv2::ICoreWebView2_3* p) -> HRESULT {
                self(p)->rec->pageLog.push_back("resume");
                return S_OK;
            },
        };
        return v;
    }
    bool modern;
    bool five;
    HRESULT trySuspend;
    wv2::ProcessFailedEventHandler* failed = nullptr;
};

// Made as ICoreWebView2Controller2, whose table begins with the Controller one.
struct Controller : wv2::ICoreWebView2Controller2, Counted {
    using U = Unknown<Controller, wv2::ICoreWebView2Controller2>;
    Controller(RuntimeRecord* r, bool modern, bool five, HRESULT trySuspend)
        : wv2::ICoreWebView2Controller2{&vtbl()}, Counted(r), core(new Core(r, modern, five, trySuspend)),
          modern(modern) {}
    ~Controller() { core->lpVtbl->Release(core); }
    static Controller* self(wv2::ICoreWebView2Controller2* p) { return static_cast<Controller*>(p); }
    bool answers(REFIID iid) const {
        return sameIid(iid, wv2::kIID_IUnknown) || sameIid(iid, wv2::kIID_ICoreWebView2Controller) ||
               (modern && sameIid(iid, wv2::kIID_ICoreWebView2Controller2));
    }
    wv2::ICoreWebView2Controller* base() { return reinterpret_cast<wv2::ICoreWebView2Controller*>(this); }
    static const wv2::Controller2Vtbl& vtbl() {
        static const wv2::Controller2Vtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .put_IsVisible = [](wv2::ICoreWebView2Controller2* p, BOOL on) -> HRESULT {
                self(p)->rec->visible = on;
                self(p)->rec->pageLog.push_back(on ? "shown" : "hidden");
                if (on) self(p)->rec->backgroundWhenShown = self(p)->rec->defaultBackground;
                return S_OK;
            },
            .put_Bounds = [](wv2::ICoreWebView2Controller2* p, RECT r) -> HRESULT {
                self(p)->rec->bounds.push_back(r);
                return S_OK;
            },
            .MoveFocus = [](wv2::ICoreWebView2Controller2* p, wv2::MoveFocusReason reason) -> HRESULT {
                if (reason == wv2::kMoveFocusProgrammatic) ++self(p)->rec->moveFocus;
                return S_OK;
            },
            .NotifyParentWindowPositionChanged = [](wv2::ICoreWebView2Controller2* p) -> HRESULT {
                ++self(p)->rec->positionChanged;
                return S_OK;
            },
            .Close = [](wv2::ICoreWebView2Controller2* p) -> HRESULT {
                ++self(p)->rec->closed;
                return S_OK;
            },
            .get_CoreWebView2 = [](wv2::ICoreWebView2Controller2* p, wv2::ICoreWebView2** out) -> HRESULT {
                *out = self(p)->core;
                self(p)->core->lpVtbl->AddRef(self(p)->core);
                return S_OK;
            },
            .put_DefaultBackgroundColor = [](wv2::ICoreWebView2Controller2* p, wv2::Color c) -> HRESULT {
                // The runtime takes no alpha but 0 and 255.
                if (c.A != 0 && c.A != 255) return E_INVALIDARG;
                self(p)->rec->defaultBackground = (std::uint32_t{c.A} << 24) | (std::uint32_t{c.R} << 16) |
                                                  (std::uint32_t{c.G} << 8) | c.B;
                return S_OK;
            },
        };
        return v;
    }
    wv2::ICoreWebView2* core;
    bool modern;
};

struct Environment : wv2::ICoreWebView2Environment, Counted {
    using U = Unknown<Environment, wv2::ICoreWebView2Environment>;
    Environment(RuntimeRecord* r, RuntimeScript s) : wv2::ICoreWebView2Environment{&vtbl()}, Counted(r), script(s) {}
    static Environment* self(wv2::ICoreWebView2Environment* p) { return static_cast<Environment*>(p); }
    bool answers(REFIID) const { return true; }
    static const wv2::EnvironmentVtbl& vtbl() {
        static const wv2::EnvironmentVtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .CreateCoreWebView2Controller = [](wv2::ICoreWebView2Environment* p, HWND parent,
                                               wv2::ControllerCompletedHandler* handler) -> HRESULT {
                Environment* env = self(p);
                env->rec->parent = parent;
                if (env->script.onControllerRequested) env->script.onControllerRequested(parent);
                if (FAILED(env->script.createController)) return env->script.createController;
                handler->lpVtbl->AddRef(handler);
                RuntimeRecord* rec = env->rec;
                const HRESULT result = env->script.controller;
                const bool modern = !env->script.oldRuntime;
                const bool five = !env->script.noSettings5;
                const HRESULT trySuspend = env->script.trySuspend;
                auto complete = [rec, result, modern, five, trySuspend, handler] {
                    if (SUCCEEDED(result)) {
                        auto* c = new Controller(rec, modern, five, trySuspend);
                        handler->lpVtbl->Invoke(handler, S_OK, c->base());
                        c->lpVtbl->Release(c);  // the runtime keeps no reference of its own
                    } else {
                        handler->lpVtbl->Invoke(handler, result, nullptr);
                    }
                    handler->lpVtbl->Release(handler);
                };
                if (env->script.holdController) {
                    heldCompletions().push_back(std::move(complete));
                } else {
                    later(std::move(complete));
                }
                return S_OK;
            },
        };
        return v;
    }
    RuntimeScript script;
};

}  // namespace fake

#pragma GCC diagnostic pop

// Raises the process-failure event of the web view that has a handler registered, as
// the runtime does, on the calling (UI) thread. False when no handler is registered.
// A browser process that exited takes the control with it: the host then owns only
// dead references, which the stand-in keeps answering (the real runtime's fail).
inline bool raiseProcessFailed(RuntimeRecord& rec, wv2::ProcessFailedKind kind) {
    auto* core = static_cast<fake::Core*>(rec.failureTarget);
    if (!core || !core->failed) return false;
    wv2::ProcessFailedEventHandler* handler = core->failed;
    handler->lpVtbl->AddRef(handler);
    core->lpVtbl->AddRef(core);
    auto* args = new fake::FailureArgs(&rec, kind);
    handler->lpVtbl->Invoke(handler, core, args);
    args->lpVtbl->Release(args);
    core->lpVtbl->Release(core);
    handler->lpVtbl->Release(handler);
    return true;
}

// An environment starter that creates the fake runtime, scripted to fail where told:
// the n-th start follows the n-th script (the last one for every later start).
inline orlo::win::EnvironmentStarter fakeRuntime(RuntimeRecord& rec, std::vector<RuntimeScript> scripts) {
    return [&rec, scripts](const std::wstring& folder, wv2::EnvironmentCompletedHandler* handler) -> HRESULT {
        const RuntimeScript& script = scripts[std::min<std::size_t>(rec.starts++, scripts.size() - 1)];
        rec.userDataFolder = folder;
        wchar_t colour[64] = {};
        GetEnvironmentVariableW(orlo::win::kDefaultBackgroundVariable, colour, 64);
        rec.backgroundVariables.emplace_back(colour);
        if (FAILED(script.start)) return script.start;
        handler->lpVtbl->AddRef(handler);
        fake::later([&rec, script, handler] {
            if (SUCCEEDED(script.environment)) {
                auto* env = new fake::Environment(&rec, script);
                handler->lpVtbl->Invoke(handler, S_OK, env);
                env->lpVtbl->Release(env);
            } else {
                handler->lpVtbl->Invoke(handler, script.environment, nullptr);
            }
            handler->lpVtbl->Release(handler);
        });
        return S_OK;
    };
}

inline orlo::win::EnvironmentStarter fakeRuntime(RuntimeRecord& rec, RuntimeScript script = {}) {
    return fakeRuntime(rec, std::vector<RuntimeScript>{std::move(script)});
}

}  // namespace orlo::testing::win
