/*
 * Runs one thread that sleeps on two events, stop and registry change, and calls `changed_` on
 * each change. The constructor blocks until the thread has made its first registration or failed
 * to. The destructor signals stop and joins before the members the thread uses are destroyed.
 */
#include "platform/windows/proxy_watch_windows.h"

#include "platform/windows/registry_windows.h"
#include "platform/windows/system_library_windows.h"
#include "util/log.h"
#include "util/stack_guarantee.h"

namespace orlo::win {

RegistryProxyWatch::RegistryProxyWatch(HKEY root, std::wstring subkey, std::function<void()> changed)
    : changed_(std::move(changed)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The thread borrows this event as a raw handle. It stays valid because the constructor waits
    // for the signal, and run does not touch it afterwards.
    const UniqueHandle registered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    thread_ = std::thread([this, root, subkey = std::move(subkey), event = registered.get()] {
        keepStackForCrashHandler();
        run(root, subkey, event);
    });
    // Set by the thread once it waits, or as it gives up.
    WaitForSingleObject(registered.get(), INFINITE);
}

RegistryProxyWatch::~RegistryProxyWatch() {
    if (stop_) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
}

void RegistryProxyWatch::run(HKEY root, const std::wstring& subkey, HANDLE registered) {
    const auto notify = ORLO_SYSTEM_FN(L"advapi32.dll", RegNotifyChangeKeyValue);
    const RegKey key = RegKey::create(root, subkey, KEY_NOTIFY);
    // Auto-reset, so each wake-up consumes its signal. RegNotifyChangeKeyValue reports once per
    // registration, which is why arm is called again in the loop.
    const UniqueHandle changedEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    constexpr DWORD kWhat = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    // Registered again right after each change, before the setting is read: a change
    // after that read is reported again.
    const auto arm = [&] {
        return notify && key && changedEvent && stop_ &&
               notify(key.get(), FALSE, kWhat, changedEvent.get(), TRUE) == ERROR_SUCCESS;
    };
    const bool armed = arm();
    SetEvent(registered);
    if (!armed) {
        log::warn("the system proxy setting cannot be watched");
        return;
    }
    // With both events set the lowest index is returned, so stop goes first and wins over a
    // pending change.
    const HANDLE waits[] = {stop_.get(), changedEvent.get()};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        const bool again = arm();
        // An exception leaving a thread's function would end the whole program.
        try {
            changed_();
        } catch (...) {
        }
        if (!again) {
            log::warn("the watch of the system proxy setting ended");
            return;
        }
    }
}

}  // namespace orlo::win
