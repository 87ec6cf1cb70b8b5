// The traffic stream's reading: the reply body cut into lines as it arrives (in
// pieces of any size), each line read as a traffic line. Properties:
//   - the lines do not depend on how the body was cut into pieces;
//   - no line handed on is longer than the limit;
//   - what a line reads as, written back as a traffic line, reads the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "manager/controller_replies.h"
#include "net/line_splitter.h"

namespace orlo {
namespace {

constexpr std::size_t kMaxLine = 256;  // small, so that inputs reach it

struct Split {
    std::vector<std::string> lines;
    bool overflowed = false;
};

Split split(std::string_view body, const std::vector<std::size_t>& pieces) {
    Split out;
    net::LineSplitter splitter(kMaxLine, [&](std::string_view line) { out.lines.emplace_back(line); });
    std::size_t at = 0;
    bool going = true;
    for (std::size_t n : pieces) {
        if (!going || at >= body.size()) break;
        n = std::min(n, body.size() - at);
        going = splitter.feed(body.substr(at, n));
        at += n;
    }
    if (going && at < body.size()) going = splitter.feed(body.substr(at));
    if (going) splitter.finish();
    out.overflowed = splitter.overflowed();
    return out;
}

}  // namespace
}  // namespace orlo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 8; ++i) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    const std::string body = in.ConsumeRemainingBytesAsString();

    const Split whole = split(body, {});
    const Split cut = split(body, pieces);
    FUZZ_CHECK(whole.lines == cut.lines && whole.overflowed == cut.overflowed,
               "the lines depend on the pieces: " + fuzz::printable(body));

    for (std::size_t i = 0; i < whole.lines.size(); ++i) {
        const std::string& line = whole.lines[i];
        // With its line feed a line must fit in the limit; the last line, which
        // needs none, may fill it.
        const bool ended =
            i + 1 < whole.lines.size() || whole.overflowed || (!body.empty() && body.back() == '\n');
        FUZZ_CHECK(line.size() + (ended ? 1 : 0) <= kMaxLine, "a line over the limit: " + fuzz::printable(line));
        const auto rates = readTrafficLine(line);
        if (!rates) continue;
        const std::string again =
            "{\"up\":" + std::to_string(rates->first) + ",\"down\":" + std::to_string(rates->second) + "}";
        FUZZ_CHECK(readTrafficLine(again) == rates, "the rates do not read back: " + fuzz::printable(line));
    }
    return 0;
}
