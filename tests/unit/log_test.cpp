// The program's log: lines in time order with their stamp, a ring that never grows and
// keeps the newest lines, several writers (processes) on one file, and what a line may
// say of an address.

#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/log_file.h"
#include "util/log_ring.h"
#include "util/paths.h"

namespace orlo::log {
namespace {

using orlo::testing::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text of a line after its stamp ("yyyy-mm-dd hh:mm:ss.mmm LEVEL thread ").
std::string eventOf(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO |WARN |ERROR) \d+ (.*)$)");
    std::smatch m;
    return std::regex_match(line, m, stamp) ? m[2].str() : "<no stamp: " + line + ">";
}

struct OpenLog {
    TempDir dir;
    OpenLog() { EXPECT_TRUE(open(dir.file("logs"))); }
    ~OpenLog() { close(); }
    std::string file() const { return joinPath(dir.file("logs"), kLogFileName); }
};

TEST(Log, LinesAreStampedAndReadBackInOrderAcrossAReopen) {
    OpenLog log;
    info("version ", "1.2.3", ", build ", 22631);
    warn("core ended with status ", -1);
    error("took ", std::chrono::milliseconds(1500));
    const std::string file = log.file();
    close();
    ASSERT_TRUE(open(log.dir.file("logs")));  // the next run keeps the lines before it
    info("after the reopen");

    const std::vector<std::string> lines = linesOf(readText(file));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(eventOf(lines[0]), "version 1.2.3, build 22631");
    EXPECT_NE(lines[1].find(" WARN "), std::string::npos);
    EXPECT_EQ(eventOf(lines[1]), "core ended with status -1");
    EXPECT_NE(lines[2].find(" ERROR "), std::string::npos);
    EXPECT_EQ(eventOf(lines[2]), "took 1500 ms");
    EXPECT_EQ(eventOf(lines[3]), "after the reopen");
    EXPECT_EQ(std::filesystem::file_size(fsPath(file)), kRingBytes);
}

TEST(Log, NothingIsKeptBeforeOpenNorAfterClose) {
    TempDir dir;
    info("dropped");  // no log open: nothing happens, nothing fails
    ASSERT_TRUE(open(dir.path()));
    info("kept");
    close();
    info("dropped too");
    const std::vector<std::string> lines = linesOf(readText(dir.file(kLogFileName)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(eventOf(lines[0]), "kept");
}

TEST(Log, TheRingKeepsItsSizeAndTheNewestLines) {
    std::vector<unsigned char> ring(kLineBytes * 9);  // a header and 8 lines
    ringInit(ring.data(), ring.size());
    for (int i = 0; i < 21; ++i) ringWrite(ring.data(), Level::Info, LogTime{2026, 12, 18, 9, 5, 7, 42}, 7, "line " + std::to_string(i));
    const std::vector<std::string> lines = linesOf(ringText(ring.data(), ring.size()));
    ASSERT_EQ(lines.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[i], "2026-12-18 09:05:07.042 INFO  7 line " + std::to_string(13 + i));
    EXPECT_EQ(ring.size(), kLineBytes * 9);
}

TEST(Log, ALineCannotBreakOutOfItsSlotOrSplitACharacter) {
    std::vector<unsigned char> ring(kLineBytes * 3);
    ringInit(ring.data(), ring.size());
    ringWrite(ring.data(), Level::Error, LogTime{}, 1, "forged\r\n2026-01-01 00:00:00.000 INFO  1 line\tand\x7f" "end");
    std::string long_;
    for (int i = 0; i < 400; ++i) long_ += "连";  // 3 bytes each: far more than a line holds
    ringWrite(ring.data(), Level::Info, LogTime{}, 1, long_);

    const std::vector<std::string> lines = linesOf(ringText(ring.data(), ring.size()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(eventOf(lines[0]), "forged  2026-01-01 00:00:00.000 INFO  1 line and end");
    const std::string cut = eventOf(lines[1]);
    EXPECT_GT(cut.size(), 400u);
    EXPECT_EQ(cut.size() % 3, 0u) << "cut inside a character";
    EXPECT_EQ(cut, long_.substr(0, cut.size()));
}

TEST(Log, TwoMappingsOfOneFileShareTheRingAsTwoProcessesDo) {
    TempDir dir;
    std::string error;
    const std::string path = dir.file(kLogFileName);
    auto first = MappedFile::open(path, kRingBytes, error);
    auto second = MappedFile::open(path, kRingBytes, error);
    ASSERT_TRUE(first && second) << error;
    ringInit(first->data(), first->size());
    ASSERT_TRUE(ringValid(second->data(), second->size()));

    constexpr int kEach = 300;
    auto writeMany = [](unsigned char* ring, const char* who) {
        for (int i = 0; i < kEach; ++i) ringWrite(ring, Level::Info, LogTime{}, 1, std::string(who) + std::to_string(i));
    };
    std::thread a(writeMany, first->data(), "a");
    std::thread b(writeMany, second->data(), "b");
    a.join();
    b.join();
    first.reset();
    second.reset();

    const std::vector<std::string> lines = linesOf(readText(path));
    ASSERT_EQ(lines.size(), 2u * kEach) << "a line was overwritten";
    int seenA = 0, seenB = 0;
    for (const std::string& line : lines) (eventOf(line)[0] == 'a' ? seenA : seenB)++;
    EXPECT_EQ(seenA, kEach);
    EXPECT_EQ(seenB, kEach);
}

TEST(Log, ClosingWhileOtherThreadsLogWaitsForTheirLinesAndDropsTheRest) {
    // A manager's workers go on logging while a test closes the log: no line may be
    // written into pages that are already unmapped.
    TempDir dir;
    ASSERT_TRUE(open(dir.path()));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop) {
                info("from a worker ", written.fetch_add(1));
            }
        });
    while (written.load() < 2000) std::this_thread::yield();
    close();
    const int atClose = written.load();
    while (written.load() < atClose + 2000) std::this_thread::yield();  // they go on, into nothing
    stop = true;
    for (std::thread& w : writers) w.join();
    const std::vector<std::string> lines = linesOf(readText(dir.file(kLogFileName)));
    EXPECT_GE(lines.size(), 1000u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(atClose) + 4);
}

TEST(Log, AFileThatIsNotALogIsStartedAfresh) {
    TempDir dir;
    orlo::testing::writeFile(dir.file(kLogFileName), "ORLOLOG1 but nothing a ring holds\n");
    EXPECT_EQ(readText(dir.file(kLogFileName)), "");
    ASSERT_TRUE(open(dir.path()));
    info("fresh");
    close();
    const std::vector<std::string> lines = linesOf(readText(dir.file(kLogFileName)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(eventOf(lines[0]), "fresh");
}

TEST(Log, AnAddressKeepsOnlyItsHost) {
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://user:secret@sub.example.com/api/v1/client/subscribe?token=abc123#x", "https://sub.example.com:443"},
        {"http://203.0.113.9:38422/api/quota?key=k", "http://203.0.113.9:38422"},
        {"https://example.com/link/9f8e7d6c5b4a", "https://example.com:443"},
        {"http://[::1]:8080/path", "http://[::1]:8080"},
        {"not a url token=abc", "(address)"},
        {"", "(address)"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlForLog(c.url), c.logged) << c.url;
}

TEST(Log, ARepeatedFailureIsLetThroughOncePerPeriodAndKey) {
    Throttle throttle(std::chrono::minutes(1));
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(throttle.allow("quota: timeout", t0));
    EXPECT_FALSE(throttle.allow("quota: timeout", t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(throttle.allow("quota: 500", t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(throttle.allow("quota: timeout", t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace orlo::log
