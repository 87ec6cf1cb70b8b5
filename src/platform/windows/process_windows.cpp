// Hidden child processes on Windows: CreateProcessW with no console window, both
// output streams written to one inheritable log handle, and the kill of leftover
// cores by image name (in this session only).

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"

namespace orlo {
namespace {

// A kernel handle, closed when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() {
        if (h_) CloseHandle(h_);
    }
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

// A proc-thread attribute list naming the only handles a child may inherit.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritList() {
        if (initialised_) DeleteProcThreadAttributeList(get());
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    bool ok_ = false;
};

// Whether `process` is a child of this process: its parent's id is ours and it was
// created after this process (an earlier process with our id, long gone, may have had
// children that still run).
bool startedByThisProcess(HANDLE process) {
    struct BasicInformation {  // PROCESS_BASIC_INFORMATION, as ntdll fills it
        LONG exitStatus;
        void* peb;
        ULONG_PTR affinityMask;
        LONG basePriority;
        ULONG_PTR uniqueProcessId;
        ULONG_PTR inheritedFromUniqueProcessId;
    };
    using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    BasicInformation basic{};
    if (!query || query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) < 0) return false;
    if (basic.inheritedFromUniqueProcessId != GetCurrentProcessId()) return false;
    FILETIME created{};
    FILETIME self{};
    FILETIME unused[3];
    return GetProcessTimes(process, &created, &unused[0], &unused[1], &unused[2]) &&
           GetProcessTimes(GetCurrentProcess(), &self, &unused[0], &unused[1], &unused[2]) &&
           CompareFileTime(&created, &self) >= 0;
}

std::string describeError(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    if (message.empty()) return "error " + std::to_string(code);
    return win::narrow(message);
}

// A handle the child can inherit: the log file (created or truncated), or the NUL
// device when there is no log or it cannot be opened.
Handle openInheritable(const std::string& path, bool forWriting) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (!path.empty()) {
        Handle file(CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) return file;
    }
    return Handle(CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, share, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

class WindowsChildProcess final : public ChildProcess {
public:
    // `endWithProgram`: the crash guard ends it should this program crash. (A program
    // ended from outside leaves it running: the proxy the user's browsers use keeps
    // working until the log-on net hands the proxy back.)
    WindowsChildProcess(HANDLE process, bool endWithProgram) : process_(process) {
        if (endWithProgram) crashGuard_ = std::make_unique<win::CrashGuardEndsProcess>(process);
    }
    // The handle keeps the process object alive, so its id is never reused while we
    // hold it: TerminateProcess can only reach our own child.
    void terminate() override { TerminateProcess(process_.get(), 1); }
    void wait() override { WaitForSingleObject(process_.get(), INFINITE); }
    bool waitFor(std::chrono::milliseconds timeout) override {
        const auto ms = timeout.count() < 0 ? 0 : timeout.count();
        const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
        return WaitForSingleObject(process_.get(), wait) == WAIT_OBJECT_0;
    }
    long long id() const override { return GetProcessId(process_.get()); }
    std::optional<long long> exitStatus() override {
        DWORD code = 0;
        if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_.get(), &code))
            return std::nullopt;
        return static_cast<long long>(code);
    }

private:
    Handle process_;
    std::unique_ptr<win::CrashGuardEndsProcess> crashGuard_;
};

}  // namespace

std::wstring quoteWindowsArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

void hideCmdWindow(STARTUPINFOW& startup, DWORD& creationFlags) {
    // Without it Windows shows the "working in background" cursor until the child
    // shows a window or two seconds pass: a hidden child never shows one, so every
    // connect would put a busy cursor on the screen for seconds.
    startup.dwFlags |= STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
    startup.wShowWindow = SW_HIDE;
    creationFlags |= CREATE_NO_WINDOW;
}

std::unique_ptr<ChildProcess> startHiddenProcess(const ProcessSpec& spec, std::string& error) {
    const std::wstring program = win::widen(spec.path);
    // The program name is never escaped by the runtime's rules, only quoted.
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const auto& a : spec.args) commandLine += L" " + quoteWindowsArgument(win::widen(a));

    const Handle output = openInheritable(spec.logPath, true);
    const Handle input = openInheritable({}, false);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    hideCmdWindow(startup.StartupInfo, flags);
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();

    // Only the two standard handles are inherited, not whatever else happens to be
    // inheritable in this process at the moment.
    std::vector<HANDLE> inherit;
    if (input.valid()) inherit.push_back(input.get());
    if (output.valid()) inherit.push_back(output.get());
    InheritList list(inherit);
    if (list.ok() && !inherit.empty()) {
        startup.lpAttributeList = list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION info{};
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    if (!CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        error = describeError(GetLastError());
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChildProcess>(info.hProcess, spec.endWithProgram);
}

std::optional<unsigned long> sessionOfProcess(unsigned long processId) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(processId, &session)) return std::nullopt;
    return session;
}

int killProcessesByImageName(const std::string& imageName, const SessionOfProcess& sessionOf) {
    const std::wstring wanted = win::widen(imageName);
    const std::optional<unsigned long> ownSession = sessionOf(GetCurrentProcessId());
    if (!ownSession) return 0;  // whose a process is cannot be told: none is ended
    std::vector<Handle> ended;
    const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, wanted.c_str()) != 0) continue;
        // Opened first and looked at through the handle, which pins the process: an id
        // that ends and comes back as a new core of ours between the list and the kill
        // is never the one ended.
        Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   entry.th32ProcessID));
        if (!process.valid() || startedByThisProcess(process.get())) continue;
        // Another user's, after fast user switching (or a service's): theirs. Asked
        // while the handle pins the process, so its id names that process.
        if (sessionOf(entry.th32ProcessID) != ownSession) continue;
        if (TerminateProcess(process.get(), 1)) ended.push_back(std::move(process));
    }
    // The ports are free again once they are gone, for a core started right after.
    for (const Handle& process : ended) WaitForSingleObject(process.get(), 5000);
    return static_cast<int>(ended.size());
}

}  // namespace orlo
