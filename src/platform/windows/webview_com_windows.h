#pragma once
// The COM plumbing of the window host over our own WebView2 declarations: a counted
// reference to an interface, and the objects the host hands the runtime to call back
// (the two completion handlers, the process-failure event handler).

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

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

inline bool sameGuid(REFIID a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Another interface of the object behind `from` (QueryInterface), or empty when the
// object has none: a runtime older than the interface.
template <typename To, typename From>
ComRef<To> queryInterface(From* from, const GUID& iid) {
    void* out = nullptr;
    if (!from || FAILED(from->lpVtbl->QueryInterface(from, iid, &out)) || !out) return {};
    return ComRef<To>::adopt(static_cast<To*>(out));
}

// An object the runtime calls back: ours behind the interface's vtable (QueryInterface,
// AddRef, Release, Invoke(Args...)), reference counted, handing each call to a callback
// on the calling (UI) thread. disarm() makes later calls do nothing: the runtime may
// call after the host has let go of what the callback reaches.
template <typename Interface, typename Vtbl, const GUID& Iid, typename... Args>
class CallbackObject final : public Interface {
public:
    using Callback = std::function<void(Args...)>;

    // A new object holding one reference, owned by the returned ComRef.
    static ComRef<Interface> make(Callback callback) {
        return ComRef<Interface>::adopt(new CallbackObject(std::move(callback)));
    }
    static void disarm(Interface* p) {
        if (p) self(p)->callback_ = nullptr;
    }

private:
    explicit CallbackObject(Callback callback) : Interface{&kVtbl}, callback_(std::move(callback)) {}

    static CallbackObject* self(Interface* p) { return static_cast<CallbackObject*>(p); }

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
    static HRESULT STDMETHODCALLTYPE invoke(Interface* p, Args... args) {
        // No exception may cross back into the runtime. A copy: the callback may disarm
        // its own object.
        try {
            if (const Callback callback = self(p)->callback_) callback(args...);
        } catch (...) {
        }
        return S_OK;
    }

    static constexpr Vtbl kVtbl{&queryInterface, &addRef, &release, &invoke};
    std::atomic<ULONG> refs_{1};
    Callback callback_;
};

using EnvironmentHandler =
    CallbackObject<wv2::EnvironmentCompletedHandler, wv2::EnvironmentCompletedHandlerVtbl,
                   wv2::kIID_EnvironmentCompletedHandler, HRESULT, wv2::ICoreWebView2Environment*>;
using ControllerHandler =
    CallbackObject<wv2::ControllerCompletedHandler, wv2::ControllerCompletedHandlerVtbl,
                   wv2::kIID_ControllerCompletedHandler, HRESULT, wv2::ICoreWebView2Controller*>;
using ProcessFailedHandler =
    CallbackObject<wv2::ProcessFailedEventHandler, wv2::ProcessFailedEventHandlerVtbl,
                   wv2::kIID_ProcessFailedEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*>;

}  // namespace orlo::win
