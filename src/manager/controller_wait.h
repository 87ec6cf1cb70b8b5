#pragma once
// When the connect worker asks the core's controller whether it is up.
//
// A freshly started core needs a moment before its controller listens, and the
// connection is made only once the controller answers. During a short quick phase
// the worker asks often, so it notices the controller within one quick interval of it
// coming up; after that it asks at the calm pace of an attempt with its time limit
// and a pause after it. The whole wait, counted from the start of the core, lasts as
// long as `attempts` rounds of the calm pace -- with the defaults 30 x (0.6 s +
// 0.2 s) = 24 s -- and then the connect fails with the start-up time-out.
//
// Pure functions of the elapsed time, so the schedule is tested without a clock.

#include <chrono>
#include <optional>

namespace orlo {

struct ControllerWaitSchedule {
    std::chrono::milliseconds quickPhase{2000};     // from the start of the wait
    std::chrono::milliseconds quickInterval{25};    // between the starts of two quick probes
    std::chrono::milliseconds attemptTimeout{600};  // one probe's time limit
    std::chrono::milliseconds pause{200};           // after a failed probe of the calm pace
    int attempts = 30;                              // the wait lasts attempts x (attemptTimeout + pause)

    std::chrono::milliseconds total() const;
};

// The time limits of one probe.
struct ControllerProbe {
    // For the TCP connection alone. A quick probe gives up on the connection after
    // one quick interval: a controller that listens on the loopback accepts at once,
    // while on Windows a connection to a port where nothing listens yet is not
    // refused at once but retried by the system for about two seconds.
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds timeout;  // for the whole exchange
};

// The probe that starts `elapsed` after the wait began: quick or calm by its start,
// its limits cut to the end of the wait. Nothing once the wait is over.
std::optional<ControllerProbe> controllerProbeAt(const ControllerWaitSchedule& schedule,
                                                 std::chrono::milliseconds elapsed);

// When the probe after a failed one begins (both counted from the start of the
// wait): one quick interval after the start of a quick probe, but not before it
// ended; a pause after the end of a calm one. Never later than the end of the wait,
// where controllerProbeAt answers nothing.
std::chrono::milliseconds nextControllerProbe(const ControllerWaitSchedule& schedule,
                                              std::chrono::milliseconds started, std::chrono::milliseconds ended);

}  // namespace orlo
