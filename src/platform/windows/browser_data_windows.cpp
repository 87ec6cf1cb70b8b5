/*
 * Works out the folders for browser profiles and logs, and deletes profiles left in the data
 * folder. The paths share one base, and building them creates nothing on disk. The removal
 * compares each old path with the one in use, so it must be given the folders the browsers really
 * run with. Deletion works from the leaves up and carries on past entries that will not go.
 */
#include "platform/windows/browser_data_windows.h"

#include <windows.h>

#include "platform/windows/text_windows.h"
#include "util/log.h"
#include "util/paths.h"

namespace orlo::win {
namespace {

constexpr char kProductFolder[] = "OrloVPN";
constexpr char kWebViewFolder[] = "webview2";
constexpr char kAppWindowFolder[] = "browser";
constexpr char kLogFolder[] = "logs";

// Ignores case, as Windows file names do: C:\Data\browser and c:\data\Browser are one folder. Only
// the text is compared.
bool sameFolder(const std::string& a, const std::string& b) {
    return lstrcmpiW(widen(a).c_str(), widen(b).c_str()) == 0;
}

// Deletes one directory entry that is not a folder to descend into.
bool removeEntry(const std::wstring& path, DWORD attributes) {
    // DeleteFileW refuses a read-only file, so that bit is cleared first and the others are kept.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // A link to a folder is a directory entry of its own: RemoveDirectory removes the
    // link and leaves its target alone.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
}

// The folder of our local (not roaming) data.
std::string localDataBase(const std::string& localAppData, const std::string& dataDir) {
    return localAppData.empty() ? dataDir : joinPath(localAppData, kProductFolder);
}

}  // namespace

BrowserDataFolders browserDataFolders(const std::string& localAppData, const std::string& dataDir) {
    const std::string base = localDataBase(localAppData, dataDir);
    return {joinPath(base, kWebViewFolder), joinPath(base, kAppWindowFolder)};
}

std::string logFolder(const std::string& localAppData, const std::string& dataDir) {
    return joinPath(localDataBase(localAppData, dataDir), kLogFolder);
}

std::string localAppDataFolder() {
    const DWORD n = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"LocalAppData", value.data(), n);
    value.resize(got < n ? got : 0);
    return narrow(value);
}

bool removeFolderTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return removeEntry(path, attributes);
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            // A junction has both the directory bit (0x10) and the reparse bit (0x400), so it goes
            // to removeEntry as a single entry; a folder without 0x400 is descended into.
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // The result can be ignored: a child that stays keeps this folder from being
                // empty, so removing the folder fails below and the caller learns of it there.
                removeFolderTree(child);
            } else {
                removeEntry(child, entry.dwFileAttributes);
            }
        } while (FindNextFileW(find, &entry));
        // The search handle must be closed before the folder is removed, since an open one can
        // keep it in place.
        FindClose(find);
    }
    return removeEntry(path, attributes) || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

namespace {

// Removes the old profile `name` from the data folder, unless it is the one in use.
void removeOldProfile(const std::string& dataDir, const char* name, const std::string& inUse) {
    const std::string old = joinPath(dataDir, name);
    // With no local application data folder, browserDataFolders falls back to dataDir and the two
    // paths match; going on would delete the live profile.
    if (sameFolder(old, inUse)) return;
    const std::wstring path = widen(old);
    // removeFolderTree returns true for a missing folder, so without this test the log would
    // report a removal that never happened.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (removeFolderTree(path)) {
        log::info("old browser profile \"", name, "\" removed from the roaming data folder");
    } else {
        log::warn("old browser profile \"", name, "\" only partly removed; the rest is left for the next start");
    }
}

}  // namespace

void removeOldBrowserData(const std::string& dataDir, const BrowserDataFolders& inUse) {
    removeOldProfile(dataDir, kWebViewFolder, inUse.webView);
    removeOldProfile(dataDir, kAppWindowFolder, inUse.appWindow);
}

}  // namespace orlo::win
