#include "platform/windows/restore_proxy_windows.h"

namespace orlo::win {

CleanupTurn::CleanupTurn(const wchar_t* mutexName, std::chrono::milliseconds limit)
    : mutex_(CreateMutexW(nullptr, FALSE, mutexName)) {
    if (!mutex_) return;
    const DWORD wait = WaitForSingleObject(mutex_.get(), static_cast<DWORD>(limit.count()));
    // Abandoned: its holder ended without letting go (killed in its clean-up); the
    // mutex is ours now all the same.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

CleanupTurn::~CleanupTurn() {
    if (held_) ReleaseMutex(mutex_.get());
}

bool programRunning(const wchar_t* instanceMutexName) {
    const UniqueHandle lock(OpenMutexW(SYNCHRONIZE, FALSE, instanceMutexName));
    if (lock) return true;
    // Access denied: it exists, made by a copy that runs elevated (TUN mode).
    return GetLastError() == ERROR_ACCESS_DENIED;
}

bool restoreProxyUnlessRunning(const std::function<void()>& cleanUp, const wchar_t* cleanupMutexName,
                               const wchar_t* instanceMutexName) {
    const CleanupTurn turn(cleanupMutexName);
    if (!turn.held() || programRunning(instanceMutexName)) return false;
    cleanUp();
    return true;
}

}  // namespace orlo::win
