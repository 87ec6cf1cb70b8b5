#include "platform/windows/start_failure_windows.h"

#include <windows.h>

#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/start_failure.h"

namespace orlo::win {

int reportStartFailure(std::string_view detail) {
    // No owner window exists at this point. MB_SETFOREGROUND brings the box to the
    // front: the process was just started by the user, so Windows lets it take the
    // foreground. The box keeps the main window's title, so a second start while it
    // is open raises it like the main window.
    if (const auto show = ORLO_SYSTEM_FN(L"user32.dll", MessageBoxW)) {
        show(nullptr, widen(startFailureText(detail)).c_str(), kMainWindowTitle,
             MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
    return kStartFailureExitStatus;
}

}  // namespace orlo::win
