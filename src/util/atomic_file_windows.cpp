// Windows steps of the atomic write: CreateFileW(CREATE_NEW), WriteFile,
// FlushFileBuffers, MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).

#include <windows.h>

#include "util/atomic_file.h"
#include "util/atomic_file_os.h"
#include "util/utf16_windows.h"

namespace orlo {

namespace {

// The system's text for a Win32 error code, as UTF-8 without the trailing line break.
std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
    // argument, hence the cast of the pointer's own address; LocalFree must release it.
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
    // them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    // A code the system has no text for still gives a usable message: 5 would become "error 5".
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

std::string failure(const std::string& operation, const std::string& path, DWORD code) {
    return operation + " " + path + ": " + errorText(code);
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

namespace detail {

NewFile::~NewFile() { (void)close(); }

std::string NewFile::create(const std::string& path, int, bool& alreadyExists) {
    // Share mode 0 keeps others from opening the file while this handle is open. CREATE_NEW fails
    // when the name is taken instead of truncating that file.
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read before any other call, which could overwrite the thread's last error.
        const DWORD code = GetLastError();
        alreadyExists = (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS);
        return failure("create", path, code);
    }
    alreadyExists = false;
    // INVALID_HANDLE_VALUE is -1 as well, so a stored valid handle never looks like the "none"
    // mark.
    handle_ = reinterpret_cast<std::intptr_t>(h);
    path_ = path;
    return {};
}

std::string NewFile::write(std::string_view bytes) {
    constexpr std::size_t kChunk = 1u << 30;  // WriteFile takes a 32-bit length
    while (!bytes.empty()) {
        // Data of 2.5 GiB goes out as 1, 1 and 0.5 GiB; the cap also keeps the cast to DWORD from
        // losing bits.
        const DWORD want = static_cast<DWORD>(bytes.size() < kChunk ? bytes.size() : kChunk);
        DWORD written = 0;
        if (!WriteFile(asHandle(handle_), bytes.data(), want, &written, nullptr)) {
            return failure("write", path_, GetLastError());
        }
        // Success with no bytes written would repeat the same call forever and leaves no error
        // code to read, so a fixed one is reported.
        if (written == 0) return failure("write", path_, ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
    return {};
}

std::string NewFile::flush() {
    if (!FlushFileBuffers(asHandle(handle_))) return failure("flush", path_, GetLastError());
    return {};
}

std::string NewFile::close() {
    if (handle_ == -1) return {};
    const HANDLE h = asHandle(handle_);
    // Cleared even if CloseHandle fails, so the destructor does not try the handle again.
    handle_ = -1;
    if (!CloseHandle(h)) return failure("close", path_, GetLastError());
    return {};
}

std::string removeFile(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) return failure("remove", path, GetLastError());
    return {};
}

void syncFolder(const std::string&) {}

}  // namespace detail

std::string replaceFile(const std::string& source, const std::string& target) {
    // Without REPLACE_EXISTING an existing target would make the move fail. COPY_ALLOWED is not
    // given, so a move to another volume fails rather than turning into a copy.
    if (!MoveFileExW(widen(source).c_str(), widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return failure("move " + source + " to", target, GetLastError());
    }
    return {};
}

}  // namespace orlo
