#pragma once
// Helpers for the Windows-only tests (run under Wine): scratch registry keys, saved
// and restored real values, raw value access, message pumping, the stand-in program.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orlo::testing::win {

// A raw registry value: its type and its bytes.
struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
    bool operator==(const RawValue&) const = default;
};

// Readable in a failure: a number as a number, a text as its characters (ASCII; other
// characters as '?'), anything else as its type and size.
inline void PrintTo(const RawValue& v, std::ostream* os) {
    if (v.type == REG_DWORD && v.bytes.size() == 4) {
        DWORD d = 0;
        memcpy(&d, v.bytes.data(), 4);
        *os << "REG_DWORD " << d;
    } else if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.bytes.size() % 2 == 0) {
        std::string text;
        for (std::size_t i = 0; i + 1 < v.bytes.size(); i += 2) {
            const unsigned c = v.bytes[i] | (v.bytes[i + 1] << 8);
            if (c == 0) break;
            text += c < 0x80 ? static_cast<char>(c) : '?';
        }
        *os << (v.type == REG_SZ ? "REG_SZ \"" : "REG_EXPAND_SZ \"") << text << '"';
    } else {
        *os << "type " << v.type << ", " << v.bytes.size() << " bytes";
    }
}

inline std::optional<RawValue> readRaw(HKEY root, const std::wstring& subkey, const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    RawValue v;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        v.bytes.resize(size);
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &v.type, v.bytes.data(), &size);
        v.bytes.resize(size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return v;
}

inline void writeRaw(HKEY root, const std::wstring& subkey, const std::wstring& name, const RawValue& v) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name.c_str(), 0, v.type, v.bytes.data(), static_cast<DWORD>(v.bytes.size()));
    RegCloseKey(key);
}

inline void deleteValue(HKEY root, const std::wstring& subkey, const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
}

inline bool keyExists(HKEY root, const std::wstring& subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

inline RawValue dwordValue(DWORD d) {
    RawValue v{REG_DWORD, std::vector<BYTE>(4)};
    memcpy(v.bytes.data(), &d, 4);
    return v;
}

inline RawValue qwordValue(unsigned long long q) {
    RawValue v{REG_QWORD, std::vector<BYTE>(8)};
    memcpy(v.bytes.data(), &q, 8);
    return v;
}

// A string value as Windows stores it: UTF-16 with the terminating NUL counted.
inline RawValue stringValue(const std::wstring& s, DWORD type = REG_SZ) {
    RawValue v{type, std::vector<BYTE>((s.size() + 1) * sizeof(wchar_t))};
    memcpy(v.bytes.data(), s.c_str(), v.bytes.size());
    return v;
}

// A fresh key under HKCU\Software\OrloVPNTests, deleted with its subkeys afterwards.
class ScratchKey {
public:
    ScratchKey() {
        static int counter = 0;
        path_ = L"Software\\OrloVPNTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
    }
    ~ScratchKey() { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring sub(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Saves a real value (or its absence) and puts it back when the test ends.
class SavedValue {
public:
    SavedValue(HKEY root, std::wstring subkey, std::wstring name)
        : root_(root), subkey_(std::move(subkey)), name_(std::move(name)), saved_(readRaw(root_, subkey_, name_)) {}
    ~SavedValue() {
        if (saved_) writeRaw(root_, subkey_, name_, *saved_);
        else deleteValue(root_, subkey_, name_);
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

private:
    HKEY root_;
    std::wstring subkey_;
    std::wstring name_;
    std::optional<RawValue> saved_;
};

// Pumps this thread's messages until `done` answers true or `timeout` passes.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// SendMessageW to a window of another thread, given up after `limit` (the thread
// that should answer may be the one that hangs). The window's answer, or nullopt
// when it did not answer in time.
inline std::optional<LRESULT> sendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, static_cast<UINT>(limit.count()), &answer))
        return std::nullopt;
    return static_cast<LRESULT>(answer);
}

// Waits (without pumping) until `done` answers true or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The bound on a wait that the test cannot give a time-out itself: a message loop, or
// a host that returns only when told to. If the scope is still running after `limit`,
// `rescue` runs (on a thread of its own) to make the wait end, and fired() answers
// true: the test then fails instead of hanging.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::function<void()> rescue)
        : thread_([this, limit, rescue = std::move(rescue)] {
              std::unique_lock lock(mu_);
              if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
              fired_ = true;
              lock.unlock();
              rescue();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool fired() const { return fired_.load(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: starts once the members above exist
};

// The folder of the running test program.
inline std::wstring programFolder() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// The stand-in program built beside the tests (tests/wine/standin_windows.cpp).
inline std::wstring standinPath() {
    return programFolder() + L"\\orlo_standin.exe";
}

// What the stand-in program at `exe` recorded about its start (see
// tests/wine/standin_windows.cpp), once it is complete; empty if it never appears.
inline std::string standinRecord(const std::string& exe,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::string content;
    waitUntil(
        [&] {
            try {
                content = orlo::testing::readFile(exe + ".args");
            } catch (...) {
                content.clear();
            }
            return content.find("cwd=") != std::string::npos;
        },
        timeout);
    return content;
}

// How much of its stack a thread keeps back for the handler of a stack overflow (what
// SetThreadStackGuarantee set on it): the GuaranteedStackBytes field of its TEB, read
// from outside, so it can be asked of a thread that runs no code of the test's -- a
// window's thread, another process's main thread. Nothing when it cannot be read.
inline std::optional<ULONG> stackKeptBack(DWORD processId, DWORD threadId) {
    struct ThreadBasicInformation {  // THREAD_BASIC_INFORMATION, as ntdll fills it
        LONG exitStatus;
        void* teb;
        void* uniqueProcess;
        void* uniqueThread;
        ULONG_PTR affinityMask;
        LONG priority;
        LONG basePriority;
    };
    constexpr std::size_t kGuaranteedStackBytes = 0x1748;  // its offset in the 64-bit TEB
    using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, processId);
    std::optional<ULONG> kept;
    ThreadBasicInformation basic{};
    ULONG value = 0;
    SIZE_T read = 0;
    if (query && thread && process && query(thread, 0 /* ThreadBasicInformation */, &basic, sizeof basic, nullptr) >= 0 &&
        basic.teb &&
        ReadProcessMemory(process, static_cast<const char*>(basic.teb) + kGuaranteedStackBytes, &value, sizeof value,
                          &read) &&
        read == sizeof value)
        kept = value;
    if (thread) CloseHandle(thread);
    if (process) CloseHandle(process);
    return kept;
}

// A unique name for windows, classes and mutexes of one test.
inline std::wstring uniqueName(const std::wstring& stem) {
    static int counter = 0;
    return stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

}  // namespace orlo::testing::win
