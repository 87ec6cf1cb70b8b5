/*
 * Raises the soft descriptor limit and leaves the hard one unchanged; a failed query changes
 * nothing.
 */
#include "util/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace orlo {

void raiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return;
    // Wanting 8192 under a hard limit of 4096 gives 4096.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace orlo
