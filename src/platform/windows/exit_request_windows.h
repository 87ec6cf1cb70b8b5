#pragma once
// An orderly exit asked for from outside the program. The installer (before it
// replaces the files) and the uninstaller (before it removes them) must not simply
// kill a running copy: a copy killed while connected leaves the user's system proxy
// pointing at a core that is about to vanish, and leaves that core running. They set
// the named event below instead; the running copy hears it on a thread of its own and
// runs its own quit -- disconnect (proxy off, core ended), tray removed, UI loop or
// process ended -- exactly as the tray's exit item does. Only a copy that has not
// ended a few seconds later is ended by force (by its path) by the installer.
//
// The event lives in the log-on session's Local namespace, like the single-instance
// lock, so an installer started by the same user in the same session reaches it.

#include <functional>
#include <string>
#include <thread>

#include "platform/windows/handle_windows.h"

namespace orlo::win {

// The event the installer and the uninstaller set. Its name is part of the contract
// with packaging/windows/running_copy.nsh.
inline constexpr wchar_t kExitRequestEventName[] = L"Local\\OrloVPN_ExitRequest";

class ExitRequestListener {
public:
    // Creates (or opens) the event and starts a thread that waits for it. When it is
    // set, `onRequest` runs once, on that thread; the thread then ends.
    ExitRequestListener(const wchar_t* eventName, std::function<void()> onRequest);
    // Stops the waiting thread and joins it (after `onRequest` has returned, if it runs).
    ~ExitRequestListener();
    ExitRequestListener(const ExitRequestListener&) = delete;
    ExitRequestListener& operator=(const ExitRequestListener&) = delete;

    // False when the event could not be created: nobody can ask this copy to exit, and
    // the installer falls back to ending it by its path.
    bool listening() const { return thread_.joinable(); }

private:
    void waitForRequest();

    std::function<void()> onRequest_;
    UniqueHandle request_;
    UniqueHandle stop_;
    std::thread thread_;
};

// The security descriptor (SDDL) of the event: the user whose SID is given may set it
// and wait for it, and its integrity label is medium. A copy that runs elevated (TUN
// mode) would otherwise create it with the elevated token's default DACL (only
// Administrators and SYSTEM) and a high label, and the installer, which runs as the
// same user but not elevated, could not set it.
std::wstring exitRequestSecurityDescriptor(const std::wstring& userSid);

// The SID of the user this process runs as, as text ("S-1-5-21-..."), or empty.
std::wstring currentUserSid();

// Sets the event of a running copy. True when one was listening (the event existed).
bool requestExit(const wchar_t* eventName);

}  // namespace orlo::win
