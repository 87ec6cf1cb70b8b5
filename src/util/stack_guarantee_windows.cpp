/*
 * Sets the calling thread's stack guarantee and ignores failure.
 */
#include "util/stack_guarantee.h"

#include <windows.h>

namespace orlo {

void keepStackForCrashHandler() noexcept {
    // A variable, because the call writes the previous size back.
    ULONG size = kCrashStackGuarantee;
    SetThreadStackGuarantee(&size);
}

}  // namespace orlo
