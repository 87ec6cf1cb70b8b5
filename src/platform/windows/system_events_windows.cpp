/*
 * Turns Windows notifications into calls on one SystemEvents object. Power events arrive on a
 * private thread that owns a window and pumps its messages, while network changes arrive through
 * registered callbacks that carry the listener itself as context. The constructor starts the
 * thread, waits for its attempt at a window and only then registers the callbacks. The destructor
 * cancels those first and then ends the thread. The SystemEvents object is held by reference, so
 * it must outlive the listener.
 */
#include "platform/windows/system_events_windows.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/session_end_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "util/log.h"
#include "util/stack_guarantee.h"

namespace orlo::win {
namespace {

constexpr wchar_t kIpHelper[] = L"iphlpapi.dll";

void WINAPI interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    // A null row travels on as a null LUID, which ends up as id 0 with an empty alias.
    static_cast<SystemEventsListener*>(context)->heardNetworkChange(row ? &row->InterfaceLuid : nullptr);
}

void WINAPI addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
    static_cast<SystemEventsListener*>(context)->heardNetworkChange(row ? &row->InterfaceLuid : nullptr);
}

}  // namespace

std::string adapterAlias(const void* interfaceLuid) {
    if (!interfaceLuid) return {};
    const auto convert = ORLO_SYSTEM_FN(kIpHelper, ConvertInterfaceLuidToAlias);
    if (!convert) return {};
    // One element more than the longest alias, for the terminator; the length passed below counts
    // characters, not bytes.
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    if (convert(static_cast<const NET_LUID*>(interfaceLuid), alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
    return narrow(alias);
}

SystemEventsListener::SystemEventsListener(SystemEvents& events) : events_(events) {
    std::atomic<int> ready{0};
    windowThread_ = std::thread([this, &ready] {
        keepStackForCrashHandler();
        runWindowThread(ready);
    });
    // Blocks while ready is still 0. The store of 1 also publishes windowThreadId_ and window_, so
    // this thread can read both without a lock.
    ready.wait(0);  // the window exists (or cannot be made): a few milliseconds at start-up
    listenToNetwork();
}

SystemEventsListener::~SystemEventsListener() {
    // Waits for a callback in progress; none comes after.
    const auto cancel = ORLO_SYSTEM_FN(kIpHelper, CancelMibChangeNotify2);
    if (cancel && interfaceNotification_) cancel(interfaceNotification_);
    if (cancel && addressNotification_) cancel(addressNotification_);
    // WM_QUIT ends the message loop; without a window the thread has already returned and the join
    // only collects it.
    if (windowThreadId_) PostThreadMessageW(windowThreadId_, WM_QUIT, 0, 0);
    if (windowThread_.joinable()) windowThread_.join();
}

void SystemEventsListener::runWindowThread(std::atomic<int>& ready) {
    MSG msg;
    // PostThreadMessageW fails for a thread that has no queue, so it must exist before the
    // constructor can return.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, for WM_QUIT
    windowThreadId_ = GetCurrentThreadId();
    // Only the end of the session is left to the windows that hear it now (the tray's,
    // or the app-window mode's own); this one hears sleep and wake.
    const SessionEndWatcher watcher({}, PowerHandlers{[this] { events_.suspending(); }, [this] { events_.resumed(); }});
    window_ = watcher.window();
    if (!window_) log::error("no window to hear sleep and wake (error ", static_cast<unsigned long>(GetLastError()), ")");
    ready = 1;
    ready.notify_one();
    if (!window_) return;
    // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void SystemEventsListener::heardNetworkChange(const void* interfaceLuid) {
    const AdapterId id = interfaceLuid ? static_cast<const NET_LUID*>(interfaceLuid)->Value : 0;
    events_.networkChanged(id, adapterAlias(interfaceLuid));
}

void SystemEventsListener::listenToNetwork() {
    const auto onInterface = ORLO_SYSTEM_FN(kIpHelper, NotifyIpInterfaceChange);
    const auto onAddress = ORLO_SYSTEM_FN(kIpHelper, NotifyUnicastIpAddressChange);
    // AF_UNSPEC covers IPv4 and IPv6, and FALSE asks for no initial call. A missing function takes
    // the same path as a failed registration.
    const DWORD interfaces =
        onInterface ? onInterface(AF_UNSPEC, &interfaceChanged, this, FALSE, &interfaceNotification_) : ERROR_PROC_NOT_FOUND;
    const DWORD addresses =
        onAddress ? onAddress(AF_UNSPEC, &addressChanged, this, FALSE, &addressNotification_) : ERROR_PROC_NOT_FOUND;
    if (interfaces != NO_ERROR) {
        // Null tells the destructor there is nothing to cancel.
        interfaceNotification_ = nullptr;
        log::warn("interface change notifications unavailable (error ", static_cast<unsigned long>(interfaces), ")");
    }
    if (addresses != NO_ERROR) {
        addressNotification_ = nullptr;
        log::warn("address change notifications unavailable (error ", static_cast<unsigned long>(addresses), ")");
    }
    if (interfaces == NO_ERROR || addresses == NO_ERROR) log::info("listening for network changes");
}

}  // namespace orlo::win
