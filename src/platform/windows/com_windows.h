#pragma once
// COM initialisation of the calling thread, undone when the object goes out of scope
// (unless kept).
// ole32.dll is bound from the system folder on first use.

#include <windows.h>

namespace orlo::win {

class ComApartment {
public:
    // COINIT_APARTMENTTHREADED unless told otherwise.
    explicit ComApartment(DWORD model = 0x2 /* COINIT_APARTMENTTHREADED */);
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    HRESULT result() const { return result_; }
    // Leaves the thread in its apartment for good: the destructor no longer undoes the
    // initialisation. For a thread on which objects of a loaded component (the WebView2
    // runtime) may live on after their last user is gone.
    void keep() { kept_ = true; }
    // COM can be used on this thread: initialised now, or already (S_FALSE), or already
    // in another threading model (RPC_E_CHANGED_MODE).
    bool usable() const;

private:
    HRESULT result_;
    bool kept_ = false;
};

// CoTaskMemFree from the system folder's ole32.dll; strings that COM APIs hand out.
void freeCoTaskMemory(void* p);

}  // namespace orlo::win
