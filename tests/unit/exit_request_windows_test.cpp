// The exit request from outside (installer, uninstaller): the named event, the thread
// that hears it, and the event's security, which must let a process of the same user
// that is not elevated set it even when the listening copy runs elevated.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>

#include "platform/windows/exit_request_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using orlo::testing::win::uniqueName;

// Counts the requests heard, on which thread, and lets the test wait for the first.
struct Heard {
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
    UniqueHandle first{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    std::function<void()> callback() {
        return [this] {
            thread = GetCurrentThreadId();
            ++count;
            SetEvent(first.get());
        };
    }
    bool waitForFirst() const { return WaitForSingleObject(first.get(), 10000) == WAIT_OBJECT_0; }
};

std::wstring eventName() {
    return L"Local\\" + uniqueName(L"OrloVPNTestExitRequest");
}

TEST(ExitRequest, SettingTheNamedEventRunsTheRequestOnceOnTheListenersOwnThread) {
    const std::wstring name = eventName();
    Heard heard;
    {
        const ExitRequestListener listener(name.c_str(), heard.callback());
        ASSERT_TRUE(listener.listening());
        EXPECT_TRUE(requestExit(name.c_str()));
        ASSERT_TRUE(heard.waitForFirst()) << "the request was not heard";
        EXPECT_NE(heard.thread.load(), GetCurrentThreadId());
        // The program is on its way out after the first: a second request changes nothing.
        EXPECT_TRUE(requestExit(name.c_str()));
    }  // joined here
    EXPECT_EQ(heard.count.load(), 1);
}

TEST(ExitRequest, WithNobodyListeningTheRequestReportsIt) {
    EXPECT_FALSE(requestExit(eventName().c_str()));
    const std::wstring name = eventName();
    Heard heard;
    { const ExitRequestListener listener(name.c_str(), heard.callback()); }
    EXPECT_FALSE(requestExit(name.c_str())) << "the event must vanish with the listener";
    EXPECT_EQ(heard.count.load(), 0) << "ending the listener is not a request";
}

TEST(ExitRequest, AnExceptionFromTheRequestStaysOnTheListenersThread) {
    const std::wstring name = eventName();
    UniqueHandle ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    {
        const ExitRequestListener listener(name.c_str(), [&ran] {
            SetEvent(ran.get());
            throw std::runtime_error("quit failed");
        });
        ASSERT_TRUE(requestExit(name.c_str()));
        EXPECT_EQ(WaitForSingleObject(ran.get(), 10000), WAIT_OBJECT_0);
    }  // the process is still here, and the join returns
}

// The ACEs of the event's DACL and its integrity label, read back from the object.
struct EventSecurity {
    bool userMayRequest = false;  // an allow ACE for the user with modify-state and synchronize
    bool protectedDacl = false;
    DWORD labelRid = 0;           // the mandatory label's RID; 0 when none
};

EventSecurity readSecurity(const std::wstring& name, PSID user) {
    EventSecurity out;
    const UniqueHandle event(OpenEventW(READ_CONTROL, FALSE, name.c_str()));
    if (!event) return out;
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                        nullptr, nullptr, &dacl, &sacl, &sd) != ERROR_SUCCESS)
        return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(sd, &control, &revision)) out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const DWORD needed = EVENT_MODIFY_STATE | SYNCHRONIZE;
        if (EqualSid(const_cast<DWORD*>(&allowed->SidStart), user) && (allowed->Mask & needed) == needed)
            out.userMayRequest = true;
    }
    for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(sacl, i, &ace)) continue;
        const auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        const PSID sid = const_cast<DWORD*>(&label->SidStart);
        out.labelRid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
    }
    LocalFree(sd);
    return out;
}

TEST(ExitRequest, TheEventLetsThisUserSetItAndCarriesAMediumLabel) {
    const std::wstring sidText = currentUserSid();
    ASSERT_EQ(sidText.rfind(L"S-1-", 0), 0u) << "no user SID";
    PSID user = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(sidText.c_str(), &user));

    const std::wstring name = eventName();
    Heard heard;
    const ExitRequestListener listener(name.c_str(), heard.callback());
    const EventSecurity security = readSecurity(name, user);
    LocalFree(user);
    EXPECT_TRUE(security.userMayRequest);
    EXPECT_TRUE(security.protectedDacl);
    EXPECT_EQ(security.labelRid, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
}

}  // namespace
}  // namespace orlo::win
