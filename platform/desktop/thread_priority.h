#pragma once

// Scheduling priority for the threads of the live road, where the system grants it. On a computer busy with other
// work the conversion must still finish each block in time and the sound-server threads must still be served when
// their buffers come due.
//
//     raiseThreadPriority(captureThread, ThreadRole::audio);     // real-time, or failing that a raised nice level
//     raiseThreadPriority(conversionThread, ThreadRole::compute); // a raised nice level, never real-time
//
// Each request tries the kernel first (sched_setscheduler / setpriority, which the process's limits or privileges may
// allow), then RealtimeKit over the system bus (how a desktop user's process gets them), and otherwise leaves the
// thread as it was: no error, since the road works without, only with less margin.

#include <sys/types.h>

#include <QString>

namespace vantorelle {

enum class ThreadRole {
    // Sound-server streams: little work, due at fixed times. Real-time round robin just below the sound server's own.
    audio,
    // The conversion and the engine's compute threads: most of a core each. A raised nice level, so they win against
    // ordinary work while the desktop stays usable; never a real-time policy, which could starve it.
    compute,
};

enum class PriorityGranted { none, raisedNice, realtime };

struct PriorityPaths {
    bool kernel = true;     // sched_setscheduler / setpriority on the thread itself
    bool rtkit = true;      // RealtimeKit
    QString rtkitBus = {};  // the bus RealtimeKit is reached on; empty: the system bus
    int timeoutMs = 1000;   // for one RealtimeKit call
};

// The nice level asked for compute threads, and the real-time priority for audio threads.
inline constexpr int kComputeNice = -10;
inline constexpr int kAudioRealtimePriority = 4;

// Asks for `role`'s priority for the thread `tid` of this process. Never throws.
PriorityGranted raiseThreadPriority(pid_t tid, ThreadRole role, const PriorityPaths& paths = {});

// Whether the live road asks at all (on by default); benchmarks turn it off to measure the difference.
void setThreadPriorityRequests(bool on);
bool threadPriorityRequests();

const char* describe(PriorityGranted granted);

}  // namespace vantorelle
