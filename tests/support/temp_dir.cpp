#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/paths.h"

namespace orlo::testing {

namespace {
std::string toUtf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}
}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = std::filesystem::temp_directory_path() /
               ("orlo-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    path_ = toUtf8(dir.make_preferred());
}

namespace {

// One pass over `dir`, deepest entries first; each entry is tried once. Not
// std::filesystem::remove_all: libstdc++'s version loops for ever on Windows when a
// file is still open somewhere (deleting it only marks it, remove() reports neither
// success nor an error, and the loop lists it again). False when something is left.
bool removeTreeOnce(const std::filesystem::path& dir, std::string& left) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = it->path();
        std::error_code typeError;
        if (it->is_directory(typeError) && !it->is_symlink(typeError))
            removeTreeOnce(entry, left);
        else if (!std::filesystem::remove(entry, typeError) || std::filesystem::exists(entry, typeError))
            left = toUtf8(entry);
    }
    std::filesystem::remove(dir, ec);
    return !std::filesystem::exists(dir, ec);
}

}  // namespace

// Bounded: a handful of tries over two seconds, then the folder is left where it is
// and named, so a stuck clean-up shows up in the log instead of hanging the run. (A
// test that loads a DLL from its folder leaves that one for good: a runtime DLL once
// called stays loaded.)
// Who holds a file on: under Wine, a console program started without a window (the
// core, with CREATE_NO_WINDOW) gets a headless conhost.exe that inherits the program's
// inheritable handles, its "core.log" among them; when the program is killed, that
// conhost can outlive it by seconds or for good, and the log stays "delete pending".
// (Seen with a probe that killed the stand-in core 80 times: the folder stayed in 32,
// and went the moment the conhost whose parent was the killed core was ended.) On
// Windows the console host inherits nothing and ends with its last client.
TempDir::~TempDir() {
    const auto dir = fsPath(path_);
    std::string left;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (removeTreeOnce(dir, left)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "TempDir: left %s behind (could not remove %s)\n", path_.c_str(), left.c_str());
}

std::string TempDir::file(const std::string& name) const { return joinPath(path_, name); }

std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(fsPath(path), ec);
}

}  // namespace orlo::testing
