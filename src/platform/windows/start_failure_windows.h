#pragma once
// The Windows face of a start that cannot serve its page: a message box.

#include <string_view>

namespace orlo::win {

// Shows startFailureText(detail) in a modal message box titled "Orlo VPN" with the
// error icon, returns when the user has closed it, and answers the exit status
// the program should end with (kStartFailureExitStatus).
int reportStartFailure(std::string_view detail);

}  // namespace orlo::win
