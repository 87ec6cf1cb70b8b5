// A stand-in for a WebView2 runtime DLL, for the window host's tests of how the
// runtime is found and loaded. It exports both entry points the host knows -- the
// loader's (WebView2Loader.dll) and the installed runtime's client DLL's -- counts
// their calls, and fails each start at once with an error a retry could cure. The
// tests copy it under the names and into the folders where the host looks.

#include <windows.h>

namespace {
LONG loaderCalls = 0;
LONG runtimeCalls = 0;
}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*,
                                                                                          void*) {
    InterlockedIncrement(&loaderCalls);
    return E_NOTIMPL;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(bool, int, PCWSTR, void*,
                                                                                            void*) {
    InterlockedIncrement(&runtimeCalls);
    return E_NOTIMPL;
}

// How often each entry point of this copy was called.
__declspec(dllexport) LONG FakeWebView2LoaderCalls() {
    return loaderCalls;
}

__declspec(dllexport) LONG FakeWebView2RuntimeCalls() {
    return runtimeCalls;
}

}  // extern "C"
