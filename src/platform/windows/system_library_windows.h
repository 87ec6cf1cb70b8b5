#pragma once
// Functions of Windows system DLLs, bound on first use from the system folder only
// (LOAD_LIBRARY_SEARCH_SYSTEM32). A DLL of the same name planted beside the program
// or in the current folder is therefore never loaded by the Windows integration.
//
// kernel32 is the one exception: it is mapped into every process before the program
// runs and is where LoadLibraryExW itself comes from, so it is linked directly.

#include <utility>

#include <windows.h>

namespace orlo::win {

// Owns one loaded module; FreeLibrary when it goes out of scope.
class ModuleHandle {
public:
    ModuleHandle() = default;
    explicit ModuleHandle(HMODULE module) : module_(module) {}
    ~ModuleHandle() { reset(); }
    ModuleHandle(ModuleHandle&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    ModuleHandle& operator=(ModuleHandle&& other) noexcept {
        if (this != &other) {
            reset();
            module_ = std::exchange(other.module_, nullptr);
        }
        return *this;
    }
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    HMODULE get() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    void reset() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

// The system folder's copy of `dll` (e.g. L"user32.dll"), loaded on first request and
// kept loaded for the rest of the process; null when it cannot be loaded.
HMODULE systemModule(const wchar_t* dll);

// The export `name` of the system DLL `dll`, or null. Callers keep the result in a
// function-local static, so each function is looked up once.
template <typename Fn>
Fn systemFunction(const wchar_t* dll, const char* name) {
    HMODULE module = systemModule(dll);
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace orlo::win

// Binds a Windows API function by the name of its declaration in the SDK headers, so
// the pointer has exactly the declared signature: ORLO_SYSTEM_FN(L"user32.dll", ShowWindow)
// yields a `decltype(&::ShowWindow)` pointer, or null. decltype does not evaluate its
// operand, so no import of the function is generated.
#define ORLO_SYSTEM_FN(dll, fn)                                                   \
    ([]() -> decltype(&::fn) {                                                     \
        static const auto bound = ::orlo::win::systemFunction<decltype(&::fn)>(dll, #fn); \
        return bound;                                                              \
    }())
