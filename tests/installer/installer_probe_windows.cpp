// A small Windows helper for the installer tests (tests/installer/run.sh) and the
// Windows walk in the browser (tests/browser/run_windows.sh), run under Wine inside
// the test's prefix. It finds processes the way the installer does -- by the full path
// of their image, compared without regard to letter case -- and does to the program
// what the installer or a user does.
//
//   installer_probe request-exit     sets the program's exit request event (the one the
//                                    installer sets); status 0 when a running copy listens
//                                    for it, 3 when none does
//   installer_probe count-path PATH  prints how many processes run the image PATH
//   installer_probe count-copies PATH
//                                    prints how many copies of the program run the image
//                                    PATH: its watchers (started by a process of the same
//                                    image) left out
//   installer_probe pids PATH        prints each process that runs the image PATH, one a line,
//                                    as "id@creation time": ids are reused, the pair is not
//   installer_probe command-line PATH
//                                    prints the command line of the (first) copy that runs
//                                    the image PATH (no watcher), as it sees it; status 3
//                                    when none runs or it cannot be read
//   installer_probe tray-exit PATH   chooses "exit" in the tray menu of the program running
//                                    the image PATH, from the keyboard, as a user would;
//                                    status 3 when it has no tray icon window
//   installer_probe terminate PATH   ends every process running the image PATH at once
//                                    (TerminateProcess, status 9), as a power cut would:
//                                    a watcher ("--watch", started by the program) before
//                                    its program, so it never gets to act; prints how many
//                                    it ended
//   installer_probe run EXE [ARG...] starts EXE and ends with EXE's own exit status, as
//                                    Windows reports it (under Wine the status of a process
//                                    another one ended with TerminateProcess is not seen from
//                                    Linux; here it is): 0 for the program's orderly exit, the
//                                    installer's code 1 for a copy it ended by force
//   installer_probe uninstall-removing-settings
//                                    in the uninstaller's window ("Orlo VPN 卸载"), ticks
//                                    "同时删除我的设置", presses "卸载", waits for the work to
//                                    end and closes the window, as a user would; status 3 when
//                                    the window or the box is not found in time
//   installer_probe hold-file PATH FLAG
//                                    keeps PATH open for reading, sharing neither writes nor
//                                    deletes, while the file FLAG exists (at most 120 s), as
//                                    an antivirus scan or a browser process holds a file:
//                                    Windows then refuses to write, rename or delete PATH;
//                                    prints "held" once it holds it
//   installer_probe version-string PATH NAME
//                                    prints the string NAME (CompanyName, LegalCopyright, ...)
//                                    of the version record of the file PATH, in UTF-8; status 3
//                                    when the file has none
//   installer_probe hold-image PATH FLAG
//                                    maps PATH as an executable image, as a running program
//                                    holds its own file, while the file FLAG exists (at most
//                                    120 s): Windows then refuses to delete PATH but lets it
//                                    be renamed, and so does Wine
//
// Any other use: status 2.

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows/exit_request_windows.h"
#include "platform/windows/tray_windows.h"

namespace {

// The ids of the processes whose image is `wanted`; with `parents`, each one's parent.
std::vector<DWORD> processesAt(const std::wstring& wanted, std::vector<DWORD>* parents = nullptr) {
    std::vector<DWORD> found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t buffer[32768];
        DWORD size = 32768;
        if (QueryFullProcessImageNameW(process, 0, buffer, &size) && _wcsicmp(buffer, wanted.c_str()) == 0) {
            found.push_back(entry.th32ProcessID);
            if (parents) parents->push_back(entry.th32ParentProcessID);
        }
        CloseHandle(process);
    }
    CloseHandle(snap);
    return found;
}

// The processes at `path` that no other process at `path` started: the program's
// copies without their watchers ("--watch", a child of the copy it watches).
std::vector<DWORD> copiesAt(const std::wstring& path) {
    std::vector<DWORD> parents;
    const std::vector<DWORD> pids = processesAt(path, &parents);
    std::vector<DWORD> copies;
    for (std::size_t i = 0; i < pids.size(); ++i)
        if (std::find(pids.begin(), pids.end(), parents[i]) == pids.end()) copies.push_back(pids[i]);
    return copies;
}

int countAt(const std::wstring& path) {
    std::printf("%zu\n", processesAt(path).size());
    return 0;
}

int countCopiesAt(const std::wstring& path) {
    std::printf("%zu\n", copiesAt(path).size());
    return 0;
}

int pidsAt(const std::wstring& path) {
    for (const DWORD pid : processesAt(path)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) continue;
        FILETIME created{}, exited{}, kernel{}, user{};
        if (GetProcessTimes(process, &created, &exited, &kernel, &user))
            std::printf("%lu@%lu%010lu\n", pid, created.dwHighDateTime, created.dwLowDateTime);
        CloseHandle(process);
    }
    return 0;
}

int terminateAt(const std::wstring& path) {
    std::vector<DWORD> parents;
    std::vector<DWORD> pids = processesAt(path, &parents);
    // A process whose parent runs the same image (a watcher) goes first.
    std::vector<DWORD> order;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const bool childOfOne = std::find(pids.begin(), pids.end(), parents[i]) != pids.end();
            if (childOfOne == (pass == 0)) order.push_back(pids[i]);
        }
    }
    int ended = 0;
    for (const DWORD pid : order) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process) continue;
        if (TerminateProcess(process, 9)) {
            WaitForSingleObject(process, 10000);
            ++ended;
        }
        CloseHandle(process);
    }
    std::printf("%d\n", ended);
    return 0;
}

// The command line a process was started with, read from its process parameters (the
// PEB's ProcessParameters->CommandLine), which is where GetCommandLineW reads it.
int commandLineAt(const std::wstring& path) {
    const std::vector<DWORD> pids = copiesAt(path);
    if (pids.empty()) return 3;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pids.front());
    if (!process) return 3;
    using QueryFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    std::wstring line;
    const bool read =
        query && query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 &&
        ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
        ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr) &&
        (line.resize(parameters.CommandLine.Length / sizeof(wchar_t)), true) &&
        ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length, nullptr);
    CloseHandle(process);
    if (!read) return 3;
    std::printf("%ls\n", line.c_str());
    return 0;
}

// Opens the tray menu of the program at `path` the way a right click does, then moves
// to its last item, exit, and chooses it.
int trayExit(const std::wstring& path) {
    const std::vector<DWORD> pids = processesAt(path);
    HWND tray = nullptr;
    for (HWND w = FindWindowExW(nullptr, nullptr, orlo::win::kTrayWindowClass, nullptr); w && !tray;
         w = FindWindowExW(nullptr, w, orlo::win::kTrayWindowClass, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        for (const DWORD pid : pids) {
            if (owner == pid) tray = w;
        }
    }
    if (!tray) return 3;
    PostMessageW(tray, orlo::win::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    for (int i = 0; i < 100 && !IsWindowVisible(FindWindowW(L"#32768", nullptr)); ++i) Sleep(100);
    PostMessageW(tray, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
    return 0;
}

// Waits (at most `tenths` tenths of a second) until `done` holds.
bool waitUntil(const std::function<bool()>& done, int tenths) {
    for (int i = 0; i < tenths; ++i) {
        if (done()) return true;
        Sleep(100);
    }
    return done();
}

// A descendant window of `top` whose text is `text`.
HWND childWithText(HWND top, const std::wstring& text) {
    struct Search {
        const std::wstring* text;
        HWND found;
    } search{&text, nullptr};
    EnumChildWindows(
        top,
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t buffer[256] = {};
            GetWindowTextW(w, buffer, 256);
            if (*s->text == buffer) s->found = w;
            return s->found == nullptr;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring textOf(HWND w) {
    wchar_t buffer[256] = {};
    GetWindowTextW(w, buffer, 256);
    return buffer;
}

// Status 3, with the step that was not reached on standard output (the case's log).
int notReached(const char* step) {
    std::printf("installer_probe: uninstall-removing-settings: %s\n", step);
    return 3;
}

int uninstallRemovingSettings() {
    const wchar_t* const title = L"Orlo VPN \u5378\u8f7d";                   // "Orlo VPN 卸载"
    const std::wstring box = L"\u540c\u65f6\u5220\u9664\u6211\u7684\u8bbe\u7f6e(&D)";  // "同时删除我的设置(&D)"
    HWND top = nullptr;
    HWND tick = nullptr;
    if (!waitUntil([&] { return (top = FindWindowW(nullptr, title)) && (tick = childWithText(top, box)); }, 300))
        return notReached(top ? "no box to tick within 30 s" : "no uninstaller window within 30 s");
    SendMessageW(tick, BM_CLICK, 0, 0);
    if (SendMessageW(tick, BM_GETCHECK, 0, 0) != BST_CHECKED) return notReached("the box did not take the tick");
    // The dialog's default button (id 1) is "卸载" on this page, then "关闭" once done.
    HWND next = GetDlgItem(top, 1);
    const std::wstring before = textOf(next);
    PostMessageW(next, BM_CLICK, 0, 0);
    if (!waitUntil([&] { return textOf(next) != before && IsWindowEnabled(next); }, 600)) {
        std::printf("installer_probe: the button reads \"%ls\", %s\n", textOf(next).c_str(),
                    IsWindowEnabled(next) ? "enabled" : "disabled");
        return notReached("the uninstall did not finish within 60 s");
    }
    PostMessageW(next, BM_CLICK, 0, 0);
    return waitUntil([&] { return !IsWindow(top); }, 300) ? 0 : notReached("the window did not close within 30 s");
}

// The command line of argv[first..], each argument quoted (the tests pass none that
// holds a quote or ends in a backslash).
std::wstring commandLine(int argc, wchar_t** argv, int first) {
    std::wstring line;
    for (int i = first; i < argc; ++i) {
        if (!line.empty()) line += L' ';
        line += L'"';
        line += argv[i];
        line += L'"';
    }
    return line;
}

int run(int argc, wchar_t** argv) {
    std::wstring line = commandLine(argc, argv, 2);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "installer_probe: cannot start %ls (%lu)\n", argv[2], GetLastError());
        return 2;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// The version record's string `name` of `path`, in the first language it carries.
int versionString(const wchar_t* path, const std::wstring& name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return 3;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(path, 0, size, info.data())) return 3;
    struct Translation {
        WORD language, codePage;
    }* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof(Translation))
        return 3;
    wchar_t block[64];
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations->language, translations->codePage);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(info.data(), (block + name).c_str(), reinterpret_cast<void**>(&text), &length) || !text)
        return 3;
    const std::wstring value(text);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), utf8.data(), bytes, nullptr,
                        nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int holdFile(const wchar_t* path, const wchar_t* flag) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "installer_probe: cannot open %ls (%lu)\n", path, GetLastError());
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (int i = 0; i < 1200 && GetFileAttributesW(flag) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    CloseHandle(file);
    return 0;
}

int holdImage(const wchar_t* path, const wchar_t* flag) {
    HMODULE image = LoadLibraryExW(path, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!image) {
        std::fprintf(stderr, "installer_probe: cannot map %ls (%lu)\n", path, GetLastError());
        return 2;
    }
    for (int i = 0; i < 1200 && GetFileAttributesW(flag) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    FreeLibrary(image);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"request-exit" && argc == 2) {
        return orlo::win::requestExit(orlo::win::kExitRequestEventName) ? 0 : 3;
    }
    if (command == L"count-path" && argc == 3) return countAt(argv[2]);
    if (command == L"count-copies" && argc == 3) return countCopiesAt(argv[2]);
    if (command == L"pids" && argc == 3) return pidsAt(argv[2]);
    if (command == L"command-line" && argc == 3) return commandLineAt(argv[2]);
    if (command == L"tray-exit" && argc == 3) return trayExit(argv[2]);
    if (command == L"terminate" && argc == 3) return terminateAt(argv[2]);
    if (command == L"run" && argc >= 3) return run(argc, argv);
    if (command == L"uninstall-removing-settings" && argc == 2) return uninstallRemovingSettings();
    if (command == L"hold-image" && argc == 4) return holdImage(argv[2], argv[3]);
    if (command == L"hold-file" && argc == 4) return holdFile(argv[2], argv[3]);
    if (command == L"version-string" && argc == 4) return versionString(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: installer_probe request-exit | count-path PATH | count-copies PATH | pids PATH | command-line PATH | tray-exit PATH |"
                 " terminate PATH |"
                 " run EXE [ARG...] | uninstall-removing-settings | hold-image PATH FLAG | hold-file PATH FLAG |"
                 " version-string PATH NAME\n");
    return 2;
}
