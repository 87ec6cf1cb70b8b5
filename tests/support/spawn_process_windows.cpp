/*
 * Launches a child with CreateProcessW, its output going to an inherited log handle, and follows
 * it through the process handle. That handle is held until destruction, so waiting and reading the
 * exit code work even after the child has ended. Once read, the code is stored, and later waits
 * and kills return at once.
 */
#include "support/spawn_process.h"

#include <windows.h>

#include <stdexcept>

#include "platform/windows/handle_windows.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"

namespace orlo::testing {


struct SpawnedProcess::Impl {
    PROCESS_INFORMATION info{};
    std::optional<int> status;

    ~Impl() {
        if (info.hProcess) CloseHandle(info.hProcess);
        if (info.hThread) CloseHandle(info.hThread);
    }
};

SpawnedProcess::SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& logPath)
    : impl_(std::make_unique<Impl>()) {
    // TRUE makes the log handle inheritable; without it the child could not write through the
    // handle passed in `startup`.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::UniqueHandle log(CreateFileW(win::widen(logPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) throw std::runtime_error("cannot open " + logPath);

    // The child receives one string and splits it itself, so each argument is quoted on its own,
    // with the program first as argv[0].
    std::wstring commandLine = quoteWindowsArgument(win::widen(program));
    for (const auto& a : args) commandLine += L" " + quoteWindowsArgument(win::widen(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    if (!CreateProcessW(win::widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &impl_->info))
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(GetLastError()));
}

SpawnedProcess::~SpawnedProcess() { kill(); }

std::optional<int> SpawnedProcess::waitFor(std::chrono::milliseconds timeout) {
    if (impl_->status) return impl_->status;
    if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(impl_->info.hProcess, &code);
    impl_->status = static_cast<int>(code);
    return impl_->status;
}

void SpawnedProcess::kill() {
    if (impl_->status) return;
    TerminateProcess(impl_->info.hProcess, 1);
    // TerminateProcess returns before the process is necessarily gone, so this waits up to 10 s
    // for the end and stores the exit code.
    waitFor(std::chrono::milliseconds(10000));
}

}  // namespace orlo::testing
