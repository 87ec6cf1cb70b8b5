/*
 * Builds a whole-file write from the platform's steps: create a temporary, write, flush, close,
 * replace, then sync the folder. Each step but the last returns an error text, empty on success,
 * and the first failure skips the replace. The target's own name is touched only by the replace,
 * so an earlier failure leaves its old content alone. One process-wide fault value can make a step
 * report failure.
 */
#include "util/atomic_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "util/atomic_file_os.h"
#include "util/paths.h"

namespace orlo {

namespace {

std::atomic<AtomicWriteFault> gFault{AtomicWriteFault::none};

// A name beside `path` that no other writer picks: a per-process counter and the
// clock, retried by the caller on the rare clash with a leftover file.
std::string tempNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%llx-%x.tmp", static_cast<unsigned long long>(ticks),
                  counter.fetch_add(1));
    return path + suffix;
}

std::string createTemp(const std::string& path, int mode, detail::NewFile& file, std::string& tempPath) {
    std::string error;
    // Only a name clash leads to another round; success and other errors return at once. After 32
    // clashes the last error is returned, so the caller stops.
    for (int attempt = 0; attempt < 32; ++attempt) {
        tempPath = tempNameFor(path);
        bool exists = false;
        error = file.create(tempPath, mode, exists);
        if (!exists) return error;
    }
    return error;
}

std::string writeAndFlush(detail::NewFile& file, const std::string& bytes) {
    // Half the data, rounded down (2 of 5 bytes), goes to the file first, so the clean-up meets a
    // partial temporary.
    if (gFault.load() == AtomicWriteFault::midWrite) {
        (void)file.write(std::string_view(bytes).substr(0, bytes.size() / 2));
        return "write: simulated failure half-way";
    }
    if (auto error = file.write(bytes); !error.empty()) return error;
    if (gFault.load() == AtomicWriteFault::flush) return "flush: simulated failure";
    return file.flush();
}

std::string replaceStep(const std::string& source, const std::string& target) {
    if (gFault.load() == AtomicWriteFault::replace) return "replace: simulated failure";
    return replaceFile(source, target);
}

}  // namespace

void setAtomicWriteFaultForTesting(AtomicWriteFault fault) { gFault.store(fault); }

std::string writeFileAtomically(const std::string& path, const std::string& bytes, int mode) {
    detail::NewFile file;
    std::string tempPath;
    if (auto error = createTemp(path, mode, file, tempPath); !error.empty()) return error;

    std::string error = writeAndFlush(file, bytes);
    // Closed before the replace or the removal: Windows moves or deletes no open file.
    const std::string closeError = file.close();
    // A close error is reported only when write and flush succeeded, but it too prevents the
    // replace.
    if (error.empty()) error = closeError;
    if (error.empty()) error = replaceStep(tempPath, path);
    if (!error.empty()) {
        (void)detail::removeFile(tempPath);
        return error;
    }
    detail::syncFolder(parentFolder(path));
    return {};
}

}  // namespace orlo
