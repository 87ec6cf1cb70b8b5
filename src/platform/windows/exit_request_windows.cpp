#include "platform/windows/exit_request_windows.h"

#include <windows.h>
#include <sddl.h>

#include "platform/windows/system_library_windows.h"
#include "util/log.h"
#include "util/stack_guarantee.h"

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";

// A security descriptor made from SDDL text, freed with LocalFree.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const std::wstring& sddl) {
        const auto convert = ORLO_SYSTEM_FN(kAdvapi, ConvertStringSecurityDescriptorToSecurityDescriptorW);
        if (convert && !sddl.empty()) convert(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    ~SecurityDescriptor() {
        if (descriptor_) LocalFree(descriptor_);
    }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

std::wstring exitRequestSecurityDescriptor(const std::wstring& userSid) {
    if (userSid.empty()) return {};
    // D:P  -- a protected DACL: nothing inherited from the namespace's defaults;
    //         the user and SYSTEM get every right on the event (0x1F0003).
    // S:   -- mandatory label medium, no write-up: a process of medium integrity (the
    //         installer) may set it even when the copy that made it runs elevated.
    return L"D:P(A;;0x1F0003;;;" + userSid + L")(A;;0x1F0003;;;SY)S:(ML;;NW;;;ME)";
}

std::wstring currentUserSid() {
    const auto openToken = ORLO_SYSTEM_FN(kAdvapi, OpenProcessToken);
    const auto query = ORLO_SYSTEM_FN(kAdvapi, GetTokenInformation);
    const auto toText = ORLO_SYSTEM_FN(kAdvapi, ConvertSidToStringSidW);
    if (!openToken || !query || !toText) return {};
    HANDLE rawToken = nullptr;
    if (!openToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
    const UniqueHandle token(rawToken);
    DWORD size = 0;
    query(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buffer(size, '\0');
    if (!query(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!toText(user->User.Sid, &text)) return {};
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

ExitRequestListener::ExitRequestListener(const wchar_t* eventName, std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)) {
    const SecurityDescriptor descriptor(exitRequestSecurityDescriptor(currentUserSid()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // Auto-reset: one request wakes one listener. Without a descriptor (the SID could
    // not be read) the event gets the default one, which serves a copy that is not
    // elevated just as well.
    request_ = UniqueHandle(CreateEventW(descriptor.get() ? &attributes : nullptr, FALSE, FALSE, eventName));
    stop_ = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!request_ || !stop_) return;
    thread_ = std::thread([this] {
        keepStackForCrashHandler();
        waitForRequest();
    });
}

ExitRequestListener::~ExitRequestListener() {
    if (!thread_.joinable()) return;
    SetEvent(stop_.get());
    thread_.join();
}

void ExitRequestListener::waitForRequest() {
    const HANDLE handles[] = {request_.get(), stop_.get()};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    log::info("exit requested (the installer or the uninstaller)");
    // No exception may leave a thread's entry: the request is then simply not answered,
    // and the installer ends the copy by force after its wait.
    try {
        if (onRequest_) onRequest_();
    } catch (...) {
    }
}

bool requestExit(const wchar_t* eventName) {
    const UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName));
    return event && SetEvent(event.get());
}

}  // namespace orlo::win
