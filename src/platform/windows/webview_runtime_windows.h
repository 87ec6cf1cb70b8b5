#pragma once
// Finding and loading the WebView2 runtime without its SDK: the installed Evergreen
// runtime's client DLL, found through the registry, or else a "WebView2Loader.dll"
// beside the program. The answer is an EnvironmentStarter, the one call the window
// host makes into the runtime's DLL.

#include <windows.h>

#include <functional>
#include <string>

#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

// Starts creating a WebView2 environment for `userDataFolder`. The answer arrives at
// `handler` through the calling thread's message loop.
using EnvironmentStarter =
    std::function<HRESULT(const std::wstring& userDataFolder, wv2::EnvironmentCompletedHandler* handler)>;

// The runtime of this machine: the installed Evergreen runtime when the registry names
// one, else "WebView2Loader.dll" in `programFolder` (the running program's folder when
// not given). Empty when neither can be loaded. A DLL whose export has been called
// stays loaded for the rest of the process (see the .cpp).
EnvironmentStarter findWebView2Runtime();
EnvironmentStarter findWebView2Runtime(const std::wstring& programFolder);

// The installed Evergreen runtime's client DLL (…\EBWebView\x64\EmbeddedBrowserWebView.dll),
// per-machine install first, then per-user; empty when none is registered or present.
std::wstring findInstalledWebView2Runtime();

// The same with the runtime's version ("120.0.2210.91"); both empty without one.
struct InstalledWebView2 {
    std::wstring dll;
    std::wstring version;
};
InstalledWebView2 installedWebView2Runtime();

}  // namespace orlo::win
