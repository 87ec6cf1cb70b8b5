#include "platform/windows/system_library_windows.h"

#include <map>
#include <mutex>
#include <string>

namespace orlo::win {

HMODULE systemModule(const wchar_t* dll) {
    static std::mutex mu;
    static std::map<std::wstring, ModuleHandle> loaded;
    std::lock_guard lock(mu);
    auto it = loaded.find(dll);
    if (it == loaded.end()) {
        // A failed load is remembered too: the system folder does not change.
        it = loaded.emplace(dll, ModuleHandle(LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))).first;
    }
    return it->second.get();
}

}  // namespace orlo::win
