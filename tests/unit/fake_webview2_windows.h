#pragma once
// An in-process stand-in for the WebView2 runtime, built on the same COM declarations
// as the window host: an environment, a controller, the web view and its settings,
// each recording what the host asked of it. Completions arrive later through the
// UI thread's message loop (a thread timer), as the real runtime's do; a controller
// completion can be held back until the test releases it (a slow first start).

#include <windows.h>

#include <algorithm>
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
    std::vector<std::wstring> navigations;
    int moveFocus = 0;
    int positionChanged = 0;
    int closed = 0;
    int liveObjects = 0;  // fake COM objects not yet released
};

// Where the fake runtime fails, if anywhere.
struct RuntimeScript {
    HRESULT start = S_OK;              // the starter's own result
    HRESULT environment = S_OK;        // the environment completion
    HRESULT createController = S_OK;   // CreateCoreWebView2Controller's own result
    HRESULT controller = S_OK;         // the controller completion
    bool holdController = false;       // the controller completion waits for releaseHeld()
    // Runs (on the UI thread) when the host asks for the controller, with its window.
    std::function<void(HWND parent)> onControllerRequested;
};

// Slots the host has no business calling stay null (a call would crash the test).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fake {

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
    static HRESULT STDMETHODCALLTYPE queryInterface(I* p, REFIID, void** out) {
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

struct Settings : wv2::ICoreWebView2Settings, Counted {
    using U = Unknown<Settings, wv2::ICoreWebView2Settings>;
    explicit Settings(RuntimeRecord* r) : wv2::ICoreWebView2Settings{&vtbl()}, Counted(r) {}
    static Settings* self(wv2::ICoreWebView2Settings* p) { return static_cast<Settings*>(p); }
    static const wv2::SettingsVtbl& vtbl() {
        static const wv2::SettingsVtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .put_AreDevToolsEnabled = [](wv2::ICoreWebView2Settings* p, BOOL on) -> HRESULT {
                self(p)->rec->devTools = on;
                return S_OK;
            },
            .put_AreDefaultContextMenusEnabled = [](wv2::ICoreWebView2Settings* p, BOOL on) -> HRESULT {
                self(p)->rec->contextMenus = on;
                return S_OK;
            },
        };
        return v;
    }
};

struct Core : wv2::ICoreWebView2, Counted {
    using U = Unknown<Core, wv2::ICoreWebView2>;
    explicit Core(RuntimeRecord* r) : wv2::ICoreWebView2{&vtbl()}, Counted(r) {}
    static Core* self(wv2::ICoreWebView2* p) { return static_cast<Core*>(p); }
    static const wv2::WebView2Vtbl& vtbl() {
        static const wv2::WebView2Vtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .get_Settings = [](wv2::ICoreWebView2* p, wv2::ICoreWebView2Settings** out) -> HRESULT {
                *out = new Settings(self(p)->rec);
                return S_OK;
            },
            .Navigate = [](wv2::ICoreWebView2* p, LPCWSTR uri) -> HRESULT {
                self(p)->rec->navigations.emplace_back(uri);
                return S_OK;
            },
        };
        return v;
    }
};

struct Controller : wv2::ICoreWebView2Controller, Counted {
    using U = Unknown<Controller, wv2::ICoreWebView2Controller>;
    explicit Controller(RuntimeRecord* r) : wv2::ICoreWebView2Controller{&vtbl()}, Counted(r), core(new Core(r)) {}
    ~Controller() { core->lpVtbl->Release(core); }
    static Controller* self(wv2::ICoreWebView2Controller* p) { return static_cast<Controller*>(p); }
    static const wv2::ControllerVtbl& vtbl() {
        static const wv2::ControllerVtbl v = {
            .QueryInterface = &U::queryInterface,
            .AddRef = &U::addRef,
            .Release = &U::release,
            .put_IsVisible = [](wv2::ICoreWebView2Controller* p, BOOL on) -> HRESULT {
                self(p)->rec->visible = on;
                return S_OK;
            },
            .put_Bounds = [](wv2::ICoreWebView2Controller* p, RECT r) -> HRESULT {
                self(p)->rec->bounds.push_back(r);
                return S_OK;
            },
            .MoveFocus = [](wv2::ICoreWebView2Controller* p, wv2::MoveFocusReason reason) -> HRESULT {
                if (reason == wv2::kMoveFocusProgrammatic) ++self(p)->rec->moveFocus;
                return S_OK;
            },
            .NotifyParentWindowPositionChanged = [](wv2::ICoreWebView2Controller* p) -> HRESULT {
                ++self(p)->rec->positionChanged;
                return S_OK;
            },
            .Close = [](wv2::ICoreWebView2Controller* p) -> HRESULT {
                ++self(p)->rec->closed;
                return S_OK;
            },
            .get_CoreWebView2 = [](wv2::ICoreWebView2Controller* p, wv2::ICoreWebView2** out) -> HRESULT {
                *out = self(p)->core;
                self(p)->core->lpVtbl->AddRef(self(p)->core);
                return S_OK;
            },
        };
        return v;
    }
    wv2::ICoreWebView2* core;
};

struct Environment : wv2::ICoreWebView2Environment, Counted {
    using U = Unknown<Environment, wv2::ICoreWebView2Environment>;
    Environment(RuntimeRecord* r, RuntimeScript s) : wv2::ICoreWebView2Environment{&vtbl()}, Counted(r), script(s) {}
    static Environment* self(wv2::ICoreWebView2Environment* p) { return static_cast<Environment*>(p); }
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
                auto complete = [rec, result, handler] {
                    if (SUCCEEDED(result)) {
                        auto* c = new Controller(rec);
                        handler->lpVtbl->Invoke(handler, S_OK, c);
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

// An environment starter that creates the fake runtime, scripted to fail where told:
// the n-th start follows the n-th script (the last one for every later start).
inline orlo::win::EnvironmentStarter fakeRuntime(RuntimeRecord& rec, std::vector<RuntimeScript> scripts) {
    return [&rec, scripts](const std::wstring& folder, wv2::EnvironmentCompletedHandler* handler) -> HRESULT {
        const RuntimeScript& script = scripts[std::min<std::size_t>(rec.starts++, scripts.size() - 1)];
        rec.userDataFolder = folder;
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
