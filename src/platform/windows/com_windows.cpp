/*
 * Ties COM on a thread to the lifetime of an object, and frees memory that COM handed out.
 */
#include "platform/windows/com_windows.h"

#include <objbase.h>

#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {
constexpr wchar_t kOle32[] = L"ole32.dll";
}

// E_FAIL remains when CoInitializeEx cannot be bound, so usable() is false and the destructor has
// nothing to undo.
ComApartment::ComApartment(DWORD model) : result_(E_FAIL) {
    if (const auto init = ORLO_SYSTEM_FN(kOle32, CoInitializeEx)) result_ = init(nullptr, model);
}

ComApartment::~ComApartment() {
    // Every successful initialisation (S_OK and S_FALSE alike) needs its own uninit.
    if (SUCCEEDED(result_) && !kept_) {
        if (const auto uninit = ORLO_SYSTEM_FN(kOle32, CoUninitialize)) uninit();
    }
}

bool ComApartment::usable() const {
    return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE;
}

void freeCoTaskMemory(void* p) {
    if (!p) return;
    if (const auto free = ORLO_SYSTEM_FN(kOle32, CoTaskMemFree)) free(p);
}

}  // namespace orlo::win
