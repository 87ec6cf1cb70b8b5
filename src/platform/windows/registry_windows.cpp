/*
 * Wraps registry keys and typed value access over functions looked up in advapi32.dll at each
 * call. open and create yield an empty RegKey on failure, and the members test `key_` before use,
 * so a caller may go straight on to a read or write and get its failure result. Reads of variable
 * length ask for the size first and then for the data, which leaves a gap where another writer can
 * change the value; both such readers loop for that reason.
 */
#include "platform/windows/registry_windows.h"

#include <vector>

#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";

// Values larger than this are not ours: nothing the program reads comes close.
constexpr DWORD kMaxStringBytes = 64 * 1024;
// A value read to be put back later is taken whole up to a size no proxy setting
// reaches (the registry's own limit for a value is about 1 MB).
constexpr DWORD kMaxRawBytes = 1024 * 1024;

}  // namespace

// The reason for a failure reaches the caller only through `status`, which may be null. A missing
// function is reported as ERROR_PROC_NOT_FOUND, so it can be told from a missing key.
RegKey RegKey::open(HKEY root, const std::wstring& subkey, REGSAM access, LSTATUS* status) {
    const auto openKey = ORLO_SYSTEM_FN(kAdvapi, RegOpenKeyExW);
    HKEY key = nullptr;
    const LSTATUS rc = openKey ? openKey(root, subkey.c_str(), 0, access, &key) : ERROR_PROC_NOT_FOUND;
    if (status) *status = rc;
    if (rc != ERROR_SUCCESS) return RegKey();
    return RegKey(key);
}

// An existing key is simply opened. A new one is non-volatile, so it outlasts a restart.
RegKey RegKey::create(HKEY root, const std::wstring& subkey, REGSAM access) {
    const auto createKey = ORLO_SYSTEM_FN(kAdvapi, RegCreateKeyExW);
    HKEY key = nullptr;
    if (!createKey || createKey(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                                nullptr) != ERROR_SUCCESS)
        return RegKey();
    return RegKey(key);
}

// Clearing `key_` makes a second call harmless.
void RegKey::reset() {
    if (key_) {
        if (const auto closeKey = ORLO_SYSTEM_FN(kAdvapi, RegCloseKey)) closeKey(key_);
    }
    key_ = nullptr;
}

std::optional<std::wstring> RegKey::readString(const wchar_t* name) const {
    const auto query = ORLO_SYSTEM_FN(kAdvapi, RegQueryValueExW);
    if (!key_ || !query) return std::nullopt;
    // The size may change between the two calls (another writer); retry a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        // With no buffer given, the query succeeds and fills in only the type and the size in
        // bytes.
        if (query(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        if (size > kMaxStringBytes) return std::nullopt;
        // Room for a terminating NUL the stored data may lack, and for an odd size.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = size;
        const LSTATUS rc = query(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        // The value grew after its size was asked: go round again with the new size.
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        // An odd trailing byte is dropped: 7 stored bytes give 3 units, from a buffer of 5.
        const std::size_t units = got / sizeof(wchar_t);
        std::wstring text(buf.data(), units);
        // Stored data may or may not include its terminator, and may hold more after it; the text
        // ends at the first NUL.
        const std::size_t nul = text.find(L'\0');
        if (nul != std::wstring::npos) text.resize(nul);
        return text;
    }
    return std::nullopt;
}

// Reads into eight zeroed bytes, enough for both integer types. A longer value fails with
// ERROR_MORE_DATA, and a shorter one of another type is refused by the checks on type and size.
std::optional<std::uint64_t> RegKey::readInteger(const wchar_t* name) const {
    const auto query = ORLO_SYSTEM_FN(kAdvapi, RegQueryValueExW);
    if (!key_ || !query) return std::nullopt;
    DWORD type = 0;
    std::uint64_t value = 0;
    DWORD size = sizeof value;
    if (query(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // A DWORD fills the low four bytes, as Windows is little-endian, so the cast keeps exactly
    // what was stored.
    if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<std::uint32_t>(value);
    if (type == REG_QWORD && size == sizeof(std::uint64_t)) return value;
    return std::nullopt;
}

// Keeps "no such value" apart from "could not be read": only ERROR_FILE_NOT_FOUND sets the outcome
// to absent, while other failures return `read` as it was constructed. Type and bytes are taken as
// they are, without looking for a terminator, so that writeRaw can store them again unchanged.
RegKey::RawRead RegKey::readRaw(const wchar_t* name) const {
    const auto query = ORLO_SYSTEM_FN(kAdvapi, RegQueryValueExW);
    RawRead read;
    if (!key_ || !query) return read;
    // The size may change between the two calls (another writer); retry a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS rc = query(key_, name, nullptr, &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) {
            read.outcome = RawRead::Outcome::absent;
            return read;
        }
        if (rc != ERROR_SUCCESS || size > kMaxRawBytes) return read;
        std::string bytes(size, '\0');
        DWORD got = size;
        rc = query(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;
        // The value can also be deleted between the two calls, which is absence too and not a
        // failure.
        if (rc == ERROR_FILE_NOT_FOUND) {
            read.outcome = RawRead::Outcome::absent;
            return read;
        }
        if (rc != ERROR_SUCCESS) return read;
        // The value may have shrunk since its size was asked; without this, zero bytes would trail
        // the data.
        bytes.resize(got);
        read.outcome = RawRead::Outcome::value;
        read.raw = Raw{type, std::move(bytes)};
        return read;
    }
    return read;
}

bool RegKey::writeRaw(const wchar_t* name, DWORD type, const std::string& bytes) const {
    const auto set = ORLO_SYSTEM_FN(kAdvapi, RegSetValueExW);
    return key_ && set &&
           set(key_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())) ==
               ERROR_SUCCESS;
}

bool RegKey::writeDword(const wchar_t* name, DWORD value) const {
    const auto set = ORLO_SYSTEM_FN(kAdvapi, RegSetValueExW);
    return key_ && set &&
           set(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

bool RegKey::writeString(const wchar_t* name, const std::wstring& value) const {
    const auto set = ORLO_SYSTEM_FN(kAdvapi, RegSetValueExW);
    // The size is in bytes and counts the terminating NUL: "ab" is written as 6 bytes.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return key_ && set &&
           set(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
}

// A value that is already missing gives false as well, so false alone does not mean that the value
// is still there.
bool RegKey::deleteValue(const wchar_t* name) const {
    const auto del = ORLO_SYSTEM_FN(kAdvapi, RegDeleteValueW);
    return key_ && del && del(key_, name) == ERROR_SUCCESS;
}

}  // namespace orlo::win
