/*
 * Maps the connection state to tooltip text and compares successive looks to pick the errors worth
 * a balloon.
 */
#include "platform/windows/tray_status_windows.h"

namespace orlo::win {

std::wstring trayTip(TrayConnection connection, bool proxyTakenOver) {
    switch (connection) {
        case TrayConnection::Connected:
            return proxyTakenOver ? L"Orlo VPN · 已连接 · 系统代理已被其他程序更改" : L"Orlo VPN · 已连接";
        case TrayConnection::Starting: return L"Orlo VPN · 正在启动…";
        case TrayConnection::Idle: break;
    }
    return L"Orlo VPN · 未连接";
}

std::string TrayStatusWatch::next(const TrayStatus& now) {
    std::string balloon;
    switch (now.connection) {
        case TrayConnection::Starting:
            attemptPending_ = true;
            break;
        case TrayConnection::Connected:
            attemptPending_ = false;
            break;
        case TrayConnection::Idle:
            // After Starting, Idle with "x" tells "x" even if it was the last error; a second Idle
            // look with "x" stays silent.
            if (!now.error.empty() && (attemptPending_ || now.error != lastError_)) balloon = now.error;
            attemptPending_ = false;
            break;
    }
    // Stored on every look, so an error that clears and returns counts as new.
    lastError_ = now.error;
    return balloon;
}

}  // namespace orlo::win
