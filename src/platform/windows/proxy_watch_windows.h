#pragma once
// The watch of the user's proxy setting on Windows (Platform::watchSystemProxy): a
// thread that waits for the registry to report a change of the Internet Settings key
// (RegNotifyChangeKeyValue on an event, so nothing polls), and tells it. Another
// program, a company VPN client or the system's own dialog writing the proxy values is
// such a change; so is a write of the program's own.

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/handle_windows.h"

namespace orlo::win {

class RegistryProxyWatch final : public SystemProxyWatch {
public:
    // Watches the values of `subkey` under `root` (created when missing); `changed` runs
    // on the watch's thread after each change. Returns once the first wait is set up, so
    // a change made after it is seen.
    RegistryProxyWatch(HKEY root, std::wstring subkey, std::function<void()> changed);
    // Ends the thread; a call of `changed` in progress finishes first.
    ~RegistryProxyWatch() override;

private:
    void run(HKEY root, const std::wstring& subkey, HANDLE registered);

    std::function<void()> changed_;
    UniqueHandle stop_;
    std::thread thread_;
};

}  // namespace orlo::win
