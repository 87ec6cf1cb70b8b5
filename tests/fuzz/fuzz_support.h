#pragma once
// What every fuzz target shares: the check that turns a broken property into a
// crash libFuzzer keeps (with the reason printed), and a scratch folder for the
// targets that need files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace orlo::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\nproperty broken: %s\n  at %s:%d\n%s\n", condition, file, line, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Shows bytes with everything outside printable ASCII escaped, for failure reports.
inline std::string printable(std::string_view bytes, std::size_t limit = 2000) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

// A folder of this process's own, on a memory file system when there is one (the
// configuration target writes several files per input), removed at exit.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "orlo-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("mkdtemp", __FILE__, __LINE__, pattern);
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace orlo::fuzz

// Evaluates `detail` (a std::string) only when the property is broken.
#define FUZZ_CHECK(condition, detail)                                          \
    do {                                                                       \
        if (!(condition)) ::orlo::fuzz::fail(#condition, __FILE__, __LINE__, (detail)); \
    } while (0)
