#pragma once
// Hears the day's events on Windows and hands them to SystemEvents
// (platform/system_events.h), in every mode of the shell:
//
// - sleep and wake, through the hidden session window (session_end_windows.h) made on a
//   thread of its own that runs nothing but that window's messages, so it answers
//   WM_POWERBROADCAST at once whatever the main and tray threads are doing (Windows
//   gives the windows about two seconds before it sleeps);
// - a change of network, through the IP Helper's notifications, bound from the system
//   folder's iphlpapi.dll: NotifyIpInterfaceChange (an interface added, removed or
//   changed -- a new Wi-Fi, a cable, a VPN adapter) and NotifyUnicastIpAddressChange
//   (an address that comes or goes, which is what a new network gives). Windows calls
//   them on a thread of its pool; each call names the adapter by its LUID (and by its
//   alias, looked up here while the adapter exists) and returns.
//
// Nothing here acts on an event: the handlers only record it and wake the worker of
// SystemEvents, which reads the network once a burst has died down
// (network_snapshot_windows.h) and calls the manager only when it moved.

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/system_events.h"

namespace orlo::win {

class SystemEventsListener {
public:
    // Returns once the window exists (or could not be made) and the notifications are
    // registered (or could not be); either failure is logged and leaves the rest.
    explicit SystemEventsListener(SystemEvents& events);
    // Ends the notifications (waiting for a call in progress) and the window's thread.
    ~SystemEventsListener();
    SystemEventsListener(const SystemEventsListener&) = delete;
    SystemEventsListener& operator=(const SystemEventsListener&) = delete;

    // The hidden window that hears sleep and wake; null if it could not be made.
    HWND window() const { return window_; }

    // A change of the adapter with this LUID (the notifications' callbacks). Any thread.
    void heardNetworkChange(const void* interfaceLuid);

private:
    void runWindowThread(std::atomic<int>& ready);
    void listenToNetwork();

    SystemEvents& events_;
    HWND window_ = nullptr;
    DWORD windowThreadId_ = 0;
    std::thread windowThread_;
    HANDLE interfaceNotification_ = nullptr;
    HANDLE addressNotification_ = nullptr;
};

// The alias of the adapter with this LUID (UTF-8), as the Network Connections folder
// shows it; empty when it cannot be told (an adapter already removed).
std::string adapterAlias(const void* interfaceLuid);

}  // namespace orlo::win
