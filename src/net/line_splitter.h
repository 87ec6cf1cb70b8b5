#pragma once
// Cuts a byte stream into lines as it arrives: a line ends at a line feed, a carriage
// return just before the end of a line is dropped, and the last line needs no line
// feed. A line that does not fit in `maxLine` bytes (its line feed included) stops
// the splitter for good.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orlo::net {

class LineSplitter {
public:
    using Sink = std::function<void(std::string_view line)>;

    LineSplitter(std::size_t maxLine, Sink sink) : maxLine_(maxLine), sink_(std::move(sink)) {}

    // Hands every line completed by `bytes` to the sink. False once a line was too
    // long; the sink is not called again after that.
    bool feed(std::string_view bytes);
    // The stream ended: hands over a last line without line feed, if any.
    void finish();
    bool overflowed() const { return overflowed_; }

private:
    void emit(std::string_view line);

    std::size_t maxLine_;
    Sink sink_;
    std::string pending_;  // bytes of the line not yet ended
    bool overflowed_ = false;
};

}  // namespace orlo::net
