#pragma once
// The tray's two icons: the application icon, shown while connected, and a greyed copy
// drawn from it, shown while not connected -- one source, so the two always match.

#include <windows.h>

#include <utility>

namespace orlo::win {

// An icon handle the program made, destroyed when it goes out of scope.
class IconHandle {
public:
    IconHandle() = default;
    explicit IconHandle(HICON icon) : icon_(icon) {}
    ~IconHandle() { reset(); }
    IconHandle(IconHandle&& other) noexcept : icon_(std::exchange(other.icon_, nullptr)) {}
    IconHandle& operator=(IconHandle&& other) noexcept {
        if (this != &other) {
            reset();
            icon_ = std::exchange(other.icon_, nullptr);
        }
        return *this;
    }
    IconHandle(const IconHandle&) = delete;
    IconHandle& operator=(const IconHandle&) = delete;

    HICON get() const { return icon_; }
    void reset();

private:
    HICON icon_ = nullptr;
};

// A copy of `source` in shades of grey, its opaque parts faded; the same size and
// transparency mask. Null when `source` is null or cannot be read.
IconHandle makeGreyedIcon(HICON source);

}  // namespace orlo::win
