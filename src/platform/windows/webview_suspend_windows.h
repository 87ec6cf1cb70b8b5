#pragma once
// A minimised window's page put to sleep: once the browser control is hidden, the
// runtime is asked to suspend the page as Edge does with a background tab (script
// timers stopped, memory given back), and to wake it before it is shown again
// (ICoreWebView2_3's TrySuspend and Resume). The page has nothing to do while nobody
// looks: it asks for the state at once when it becomes visible again. A runtime that
// cannot suspend (before 1.0.705, or a refusal) leaves the page hidden and throttled,
// and nothing else changes.

#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

// UI thread, after put_IsVisible(FALSE). The outcome arrives later and is only logged.
void suspendHiddenPage(wv2::ICoreWebView2* webview);
// UI thread, before put_IsVisible(TRUE) (which would wake the page too).
void resumePage(wv2::ICoreWebView2* webview);

}  // namespace orlo::win
