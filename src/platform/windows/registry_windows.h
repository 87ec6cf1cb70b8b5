#pragma once
// An open registry key, closed when it goes out of scope, with the few value reads
// and writes the Windows integration needs. The registry functions are bound from
// the system folder's advapi32.dll on first use.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <windows.h>

namespace orlo::win {

class RegKey {
public:
    RegKey() = default;
    ~RegKey() { reset(); }
    RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept {
        if (this != &other) {
            reset();
            key_ = std::exchange(other.key_, nullptr);
        }
        return *this;
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens an existing key; an empty RegKey when it is missing or refused (the
    // system's answer in *status when given: ERROR_FILE_NOT_FOUND for a missing key).
    static RegKey open(HKEY root, const std::wstring& subkey, REGSAM access, LSTATUS* status = nullptr);
    // Creates the key (non-volatile) or opens it when it exists.
    static RegKey create(HKEY root, const std::wstring& subkey, REGSAM access);

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    void reset();
    // Gives up ownership: the caller closes the key (or keeps it for the process).
    HKEY release() { return std::exchange(key_, nullptr); }

    // A REG_SZ or REG_EXPAND_SZ value (not expanded), up to its first NUL; empty when
    // the value is missing, of another type or unreadable.
    std::optional<std::wstring> readString(const wchar_t* name) const;
    // A REG_DWORD or REG_QWORD value; empty when missing, of another type or unreadable.
    std::optional<std::uint64_t> readInteger(const wchar_t* name) const;

    // A value exactly as stored: its type and its bytes.
    struct Raw {
        DWORD type = REG_NONE;
        std::string bytes;
    };
    // What readRaw found: the value, no such value, or a failure to read it.
    struct RawRead {
        enum class Outcome { value, absent, failed } outcome = Outcome::failed;
        Raw raw;
    };
    RawRead readRaw(const wchar_t* name) const;
    // Writes a value of any type with the given bytes.
    bool writeRaw(const wchar_t* name, DWORD type, const std::string& bytes) const;

    bool writeDword(const wchar_t* name, DWORD value) const;
    // REG_SZ, UTF-16, with the terminating NUL counted in the size.
    bool writeString(const wchar_t* name, const std::wstring& value) const;
    bool deleteValue(const wchar_t* name) const;

private:
    explicit RegKey(HKEY key) : key_(key) {}
    HKEY key_ = nullptr;
};

}  // namespace orlo::win
