/*
 * Plans the probes from elapsed time alone. Both functions cut their answers at total(), so a loop
 * that alternates them runs out by itself.
 */
#include "manager/controller_wait.h"

#include <algorithm>

namespace orlo {

using std::chrono::milliseconds;

namespace {

// A probe belongs to the quick phase by its start. An interval of zero means none.
bool inQuickPhase(const ControllerWaitSchedule& schedule, milliseconds started) {
    return started < schedule.quickPhase && schedule.quickInterval > milliseconds::zero();
}

}  // namespace

milliseconds ControllerWaitSchedule::total() const {
    // A negative count acts as zero: the wait is then over at once and no probe is made.
    return std::max(attempts, 0) * (attemptTimeout + pause);
}

std::optional<ControllerProbe> controllerProbeAt(const ControllerWaitSchedule& schedule, milliseconds elapsed) {
    const milliseconds left = schedule.total() - elapsed;
    if (left <= milliseconds::zero()) return std::nullopt;
    const milliseconds timeout = std::min(schedule.attemptTimeout, left);
    // With the defaults, a probe at 23.7 s has 300 ms left, so both limits become 300 ms instead
    // of 600.
    const milliseconds connectTimeout = inQuickPhase(schedule, elapsed) ? std::min(schedule.quickInterval, timeout) : timeout;
    return ControllerProbe{connectTimeout, timeout};
}

milliseconds nextControllerProbe(const ControllerWaitSchedule& schedule, milliseconds started, milliseconds ended) {
    // A quick probe started at 100 ms and ended at 103 is followed at 125, one ended at 140 at
    // 140.
    const milliseconds next = inQuickPhase(schedule, started) ? std::max(started + schedule.quickInterval, ended) : ended + schedule.pause;
    return std::min(next, schedule.total());
}

}  // namespace orlo
