#pragma once
// What the tray icon tells about the connection: which icon and tooltip it shows, and
// when it shows a balloon notification. Pure logic; the tray polls the state and
// applies the answers on its own thread.

#include <string>

namespace orlo::win {

enum class TrayConnection { Idle, Starting, Connected };

// The part of the manager's state the tray shows.
struct TrayStatus {
    TrayConnection connection = TrayConnection::Idle;
    std::string error;  // the error line of the page (UTF-8), empty when there is none
    bool proxyTakenOver = false;  // connected, but the system proxy is another program's now
};

// The tooltip: "Orlo VPN · 已连接", "Orlo VPN · 正在启动…" or "Orlo VPN · 未连接"; while
// connected with the system proxy taken over, "Orlo VPN · 已连接 · 系统代理已被其他程序更改".
std::wstring trayTip(TrayConnection connection, bool proxyTakenOver = false);

// Decides, look by look, which failures deserve a balloon: a connect that ended in an
// error, and a connection that dropped with one (the core ended by itself). The tray
// looks at the state when told of a change, and two changes close together come as
// one look, which can miss a short "starting" phase, so an idle state with a new error text
// counts as a failure too; and after the user asked for a connect, its failure is
// told even when the text is the same as the last one's. An error that was already
// there (a disconnect that leaves an old error line in place) is not told again.
class TrayStatusWatch {
public:
    // The balloon's text for this look at the state, or empty for none.
    std::string next(const TrayStatus& now);
    // The user asked for a connect since the last look.
    void connectRequested() { attemptPending_ = true; }

private:
    std::string lastError_;
    bool attemptPending_ = false;
};

}  // namespace orlo::win
