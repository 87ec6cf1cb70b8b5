/*
 * Puts the page of a hidden browser control to sleep and wakes it again. Both functions first
 * query the control for ICoreWebView2_3 and do nothing without it, so callers need no version
 * check. No state is kept here between the two calls.
 */
#include "platform/windows/webview_suspend_windows.h"

#include <cstdio>
#include <string>

#include "platform/windows/webview_com_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

using TrySuspendHandler = CallbackObject<wv2::TrySuspendCompletedHandler, wv2::TrySuspendCompletedHandlerVtbl,
                                         wv2::kIID_TrySuspendCompletedHandler, HRESULT, BOOL>;

// The cast prints a negative failure code as its usual eight hex digits, such as 0x80004002.
std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

ComRef<wv2::ICoreWebView2_3> third(wv2::ICoreWebView2* webview) {
    return queryInterface<wv2::ICoreWebView2_3>(webview, wv2::kIID_ICoreWebView2_3);
}

}  // namespace

void suspendHiddenPage(wv2::ICoreWebView2* webview) {
    const auto page = third(webview);
    if (!page) return;  // an older runtime: hidden and throttled is all there is
    // Captures nothing, so it can run after this function has returned. A refusal may carry a
    // success code and then logs 0x00000000.
    const auto done = TrySuspendHandler::make([](HRESULT error, BOOL suspended) {
        if (SUCCEEDED(error) && suspended) log::info("the hidden page sleeps");
        else log::info("the hidden page was not suspended (", hresultText(error), ")");
    });
    if (const HRESULT hr = page.get()->lpVtbl->TrySuspend(page.get(), done.get()); FAILED(hr))
        log::info("the hidden page cannot be suspended (", hresultText(hr), ")");
}

void resumePage(wv2::ICoreWebView2* webview) {
    const auto page = third(webview);
    if (page) page.get()->lpVtbl->Resume(page.get());
}

}  // namespace orlo::win
