/*
 * Maps the log file through three Win32 objects, each made from the one before: file handle,
 * section, view. A failure at any stage records the error code, closes what was opened so far and
 * returns null. On success the object owns all three until its destructor. The time and thread id
 * functions share no state with it.
 */
#include "util/log_file.h"

#include <windows.h>

#include "util/utf16_windows.h"

namespace orlo::log {
namespace {

// Call it before any CloseHandle: a later API call may replace the thread's last error.
std::string failure(const char* operation, const std::string& path) {
    return std::string(operation) + " " + path + ": error " + std::to_string(GetLastError());
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::size_t size, std::string& error) {
    // Shared for reading, writing and deleting: the program, its watcher and a
    // "--restore-proxy" run map it at once, and an uninstaller may remove the folder.
    // Not inheritable: the core must not hold it.
    const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure("CreateFileW", path);
        return nullptr;
    }
    LARGE_INTEGER have{};
    LARGE_INTEGER want{};
    want.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends at the current file pointer, so the pointer has to move to the
    // wanted size first. An equal size skips both calls and keeps the contents.
    if (!GetFileSizeEx(file, &have) ||
        (have.QuadPart != want.QuadPart && (!SetFilePointerEx(file, want, nullptr, FILE_BEGIN) || !SetEndOfFile(file)))) {
        error = failure("size", path);
        CloseHandle(file);
        return nullptr;
    }
    // The size goes in as two 32-bit halves: 2,097,664 bytes give 0 high and 2,097,664 low.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(want.QuadPart >> 32),
                                             static_cast<DWORD>(want.QuadPart & 0xFFFFFFFF), nullptr);
    if (!mapping) {
        error = failure("CreateFileMappingW", path);
        CloseHandle(file);
        return nullptr;
    }
    void* data = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!data) {
        error = failure("MapViewOfFile", path);
        CloseHandle(mapping);
        CloseHandle(file);
        return nullptr;
    }
    std::unique_ptr<MappedFile> mapped(new MappedFile);
    mapped->data_ = static_cast<unsigned char*>(data);
    mapped->size_ = size;
    mapped->file_ = reinterpret_cast<std::intptr_t>(file);
    mapped->mapping_ = reinterpret_cast<std::intptr_t>(mapping);
    return mapped;
}

MappedFile::~MappedFile() {
    // Released in reverse order of creation; -1 marks a handle that was never stored.
    if (data_) UnmapViewOfFile(data_);
    if (mapping_ != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
    if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

LogTime localTimeNow() noexcept {
    SYSTEMTIME t;
    GetLocalTime(&t);
    // SYSTEMTIME already holds full years and months from 1, so nothing is adjusted.
    return LogTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::uint64_t currentThreadId() noexcept { return GetCurrentThreadId(); }

}  // namespace orlo::log
