// The note a copy leaves when the installer asks it to quit, and what the copy started
// after the upgrade does with it: connect again only when the copy before was
// connected, a few minutes ago at most, in the mode still set -- and never by an
// elevation prompt of its own, nor by taking back a system proxy another program held.

#include <gtest/gtest.h>

#include "manager/restart_record.h"
#include "support/temp_dir.h"

namespace orlo {
namespace {

using orlo::testing::fileExists;
using orlo::testing::TempDir;
using orlo::testing::writeFile;

// The two records differ in the TUN and proxy flags, so a flag that was dropped or swapped on the
// way through the file shows up as an unequal record.
TEST(RestartRecord, IsWrittenWholeAndTakenOnce) {
    const TempDir dir;
    const std::string path = dir.file(kRestartRecordFileName);
    for (const RestartRecord& written : {RestartRecord{true, true, 1'800'000'000, false},
                                         RestartRecord{true, false, 1'800'000'000, true}}) {
        // An empty string means the write succeeded; anything else stops the test before the file
        // is read.
        ASSERT_EQ(writeRestartRecord(path, written), "");
        EXPECT_EQ(takeRestartRecord(path), written);
        EXPECT_FALSE(fileExists(path)) << "a taken record stays for the next start";
        // The first take removed the file, so a second start finds no record and can't act on the
        // same note twice.
        EXPECT_EQ(takeRestartRecord(path), std::nullopt);
    }
}

TEST(RestartRecord, ANoteThatIsNotOneOfOursSaysNothingAndIsTakenAwayAllTheSame) {
    const TempDir dir;
    const std::string path = dir.file(kRestartRecordFileName);
    // JSON allows leading spaces and the object after them is a valid record, so only the size of
    // the file can be the reason it is turned down.
    std::string oversized(5000, ' ');
    oversized.append(R"({"connected":true,"tun":false,"writtenAt":1})");
    // In order: no text, cut-off text, a wrong outer type, a missing time, then wrong types for
    // single fields. The proxyTakenOver case shows that a field which may be absent still spoils
    // the whole record when it is present with the wrong type.
    for (const std::string& text : {std::string(""), std::string("{"), std::string("[]"),
                                    std::string(R"({"connected":true,"tun":false})"),
                                    std::string(R"({"connected":"yes","tun":false,"writtenAt":1})"),
                                    std::string(R"({"connected":true,"tun":false,"writtenAt":1.5})"),
                                    std::string(R"({"connected":true,"tun":0,"writtenAt":1})"),
                                    std::string(R"({"connected":true,"tun":false,"writtenAt":1,"proxyTakenOver":1})"),
                                    oversized}) {
        writeFile(path, text);
        // The message is cut to 60 characters so that the 5000 spaces of the oversized case don't
        // flood the output.
        EXPECT_EQ(takeRestartRecord(path), std::nullopt) << text.substr(0, 60);
        EXPECT_FALSE(fileExists(path)) << text.substr(0, 60);
    }
    // Fields may come in any order, and an unknown one such as "more" is ignored rather than
    // making the record invalid.
    EXPECT_EQ(decodeRestartRecord(R"({"writtenAt":7,"tun":false,"connected":true,"more":1})"),
              (RestartRecord{true, false, 7}));
    // As the build before this one wrote it: the proxy was not taken over.
    EXPECT_EQ(decodeRestartRecord(R"({"connected":true,"tun":false,"writtenAt":7})"),
              (RestartRecord{true, false, 7, false}));
}

TEST(RestartRecord, WhatTheNextStartDoes) {
    // The time is passed in rather than read from a clock, so the cases can sit exactly on the
    // edge of the allowed age.
    constexpr std::int64_t now = 1'800'000'000;
    using A = RestartAction;
    struct Case {
        const char* name;
        std::optional<RestartRecord> record;
        // The mode set at the new start, compared with the mode in the record; a difference in
        // either direction gives None.
        bool tunNow;
        bool elevated;
        A action;
    };
    // The age is `now` minus the written time, and both ends of its range are included: 180
    // seconds still connects and 181 does not, while a record 60 seconds ahead connects and one 61
    // ahead does not. Elevation changes the answer only when TUN is set both then and now. The
    // proxy flag turns Connect into ConnectLeavingProxy, but does not rescue a record that is too
    // old or was not connected.
    const Case cases[] = {
        {"no record (a normal quit leaves none)", std::nullopt, false, false, A::None},
        {"not connected then", RestartRecord{false, false, now - 5}, false, false, A::None},
        {"connected through the system proxy", RestartRecord{true, false, now - 5}, false, false, A::Connect},
        {"the same, elevated", RestartRecord{true, false, now - 5}, false, true, A::Connect},
        {"connected in TUN mode, elevated now", RestartRecord{true, true, now - 5}, true, true, A::Connect},
        {"connected in TUN mode, not elevated now", RestartRecord{true, true, now - 5}, true, false,
         A::TunNeedsElevation},
        {"three minutes old", RestartRecord{true, false, now - 180}, false, false, A::Connect},
        {"older than three minutes", RestartRecord{true, false, now - 181}, false, false, A::None},
        {"from yesterday", RestartRecord{true, true, now - 86400}, true, true, A::None},
        {"a clock set back a little", RestartRecord{true, false, now + 60}, false, false, A::Connect},
        {"from the future", RestartRecord{true, false, now + 61}, false, false, A::None},
        {"TUN then, system proxy now", RestartRecord{true, true, now - 5}, false, true, A::None},
        {"system proxy then, TUN now", RestartRecord{true, false, now - 5}, true, true, A::None},
        {"the system proxy another program's then", RestartRecord{true, false, now - 5, true}, false, false,
         A::ConnectLeavingProxy},
        {"the same, too old", RestartRecord{true, false, now - 181, true}, false, false, A::None},
        {"the same, not connected then", RestartRecord{false, false, now - 5, true}, false, false, A::None},
    };
    for (const Case& c : cases) EXPECT_EQ(restartActionFor(c.record, now, c.tunNow, c.elevated), c.action) << c.name;
}

}  // namespace
}  // namespace orlo
