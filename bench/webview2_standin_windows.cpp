// A stand-in WebView2 runtime for the Windows idle benchmark, copied beside
// OrloVPN.exe as WebView2Loader.dll (where the window host looks when no runtime is
// installed, as under Wine). It is the window host tests' in-process stand-in
// (tests/unit/fake_webview2_windows.h) behind the loader's entry point: every start
// succeeds and the browser control draws nothing. The program then runs as it does on
// Windows with a working runtime -- its own window, the tray, the UI thread's loop --
// which gives the benchmark a window of the program's own to minimise; what a real
// runtime costs inside the process (and in its browser processes) is left out.

#include <windows.h>

#include "unit/fake_webview2_windows.h"

namespace {

orlo::testing::win::RuntimeRecord& record() {
    static orlo::testing::win::RuntimeRecord r;
    return r;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR userDataFolder, void*, orlo::win::wv2::EnvironmentCompletedHandler* handler) {
    static const orlo::win::EnvironmentStarter start = orlo::testing::win::fakeRuntime(record());
    return start(userDataFolder ? userDataFolder : L"", handler);
}
