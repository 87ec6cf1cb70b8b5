#pragma once
// Whole-file writes that never leave a half-written file behind.

#include <string>

namespace orlo {

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk and
// then replaces `path` in one step. On any failure the old file (if any) is left
// whole and the temporary file removed. `mode` is the POSIX permission of a new
// file. Returns an empty string on success, else a description.
std::string writeFileAtomically(const std::string& path, const std::string& bytes, int mode);

// Replaces `target` by `source` in one step (rename / MoveFileExW write-through).
// Returns an empty string on success, else a description.
std::string replaceFile(const std::string& source, const std::string& target);

// Test seam: the step at which writeFileAtomically behaves as if the operating
// system had refused it (a full disk half-way through the data, a failed flush, a
// refused replace). Tests only; not synchronised with writes on other threads.
enum class AtomicWriteFault { none, midWrite, flush, replace };
void setAtomicWriteFaultForTesting(AtomicWriteFault fault);

}  // namespace orlo
