/*
 * Raises one thread's scheduling priority by trying a list of routes in order and reporting the
 * first that succeeds. An audio request tries a real-time policy through the kernel, then through
 * RealtimeKit over D-Bus, and then falls through to the nice-level routes where a compute request
 * starts. A failed route just returns false, so the next one is tried. The bus connection is made
 * only when a RealtimeKit route is reached, and one request reuses it for both of its attempts.
 */
#include "platform/desktop/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <atomic>
#include <optional>

namespace vantorelle {

namespace {

// Atomic because the setter and the getter may run on different threads. raiseThreadPriority does
// not read it, so a caller that honours the switch checks it first.
std::atomic<bool> gRequests{true};

constexpr char kService[] = "org.freedesktop.RealtimeKit1";
constexpr char kPath[] = "/org/freedesktop/RealtimeKit1";

bool kernelRealtime(pid_t tid) {
    sched_param p{};
    p.sched_priority = kAudioRealtimePriority;
    // Reset on fork: a process started from this thread must not inherit it.
    return sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0;
}

bool kernelNice(pid_t tid) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kComputeNice) == 0;
}

class Rtkit {
public:
    explicit Rtkit(const PriorityPaths& paths)
        : connection_(paths.rtkitBus.isEmpty()
                          ? QDBusConnection::systemBus()
                          : QDBusConnection::connectToBus(paths.rtkitBus, QStringLiteral("vantorelle-rtkit"))),
          timeoutMs_(paths.timeoutMs) {}

    bool connected() const { return connection_.isConnected(); }

    // Reads one RealtimeKit property as an integer. A D-Bus error, a timeout, an empty reply or a
    // value that is not a number all give nullopt, and the caller picks the fallback.
    std::optional<qlonglong> property(const char* name) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QString::fromLatin1(kService) << QString::fromLatin1(name);
        const QDBusMessage reply = connection_.call(get, QDBus::Block, timeoutMs_);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        bool ok = false;
        const qlonglong v = reply.arguments().front().value<QDBusVariant>().variant().toLongLong(&ok);
        return ok ? std::optional(v) : std::nullopt;
    }

    // The C++ type inside `level` sets the D-Bus signature: realtime() passes a uint and nice() an
    // int, and a different type would not match the method called.
    bool call(const char* method, pid_t tid, const QVariant& level) {
        QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                        QString::fromLatin1(kService), QString::fromLatin1(method));
        m << QVariant::fromValue<qulonglong>(static_cast<qulonglong>(tid)) << level;
        return connection_.call(m, QDBus::Block, timeoutMs_).type() == QDBusMessage::ReplyMessage;
    }

    bool realtime(pid_t tid) {
        // RealtimeKit grants real-time scheduling only to a process whose CPU time at that priority is bounded: the
        // kernel then stops a thread that would spin, as its watchdog expects.
        const auto limit = property("RTTimeUSecMax");
        if (!limit || *limit <= 0) return false;
        rlimit rt{};
        if (getrlimit(RLIMIT_RTTIME, &rt) != 0) return false;
        // The limit covers the whole process, and an unprivileged process cannot raise a hard
        // limit again once lowered. With a maximum of 200000, an unlimited process gets 200000 for
        // both values, while a hard limit of 100000 stays untouched.
        if (rt.rlim_max == RLIM_INFINITY || rt.rlim_max > static_cast<rlim_t>(*limit)) {
            rt.rlim_cur = rt.rlim_max = static_cast<rlim_t>(*limit);
            if (setrlimit(RLIMIT_RTTIME, &rt) != 0) return false;
        }
        // The request is capped at what the service allows: a maximum of 20 leaves 4, a maximum of
        // 3 gives 3.
        const qlonglong most = property("MaxRealtimePriority").value_or(kAudioRealtimePriority);
        const auto priority = static_cast<uint>(std::clamp<qlonglong>(kAudioRealtimePriority, 1, most));
        return call("MakeThreadRealtime", tid, QVariant::fromValue(priority));
    }

    bool nice(pid_t tid) {
        const qlonglong least = property("MinNiceLevel").value_or(kComputeNice);
        // Lower nice means higher priority, so the larger number is the weaker request: a minimum
        // of -15 leaves -10, a minimum of -5 gives -5.
        const auto level = static_cast<int>(std::max<qlonglong>(kComputeNice, least));
        return call("MakeThreadHighPriority", tid, QVariant::fromValue(level));
    }

private:
    QDBusConnection connection_;
    int timeoutMs_;
};

}  // namespace

PriorityGranted raiseThreadPriority(pid_t tid, ThreadRole role, const PriorityPaths& paths) {
    std::optional<Rtkit> rtkit;
    // Blocks the caller: an audio request can make five RealtimeKit calls, about 5 s in all at the
    // default 1000 ms each.
    const auto viaRtkit = [&]() -> Rtkit* {
        if (!paths.rtkit) return nullptr;
        if (!rtkit) rtkit.emplace(paths);
        return rtkit->connected() ? &*rtkit : nullptr;
    };
    if (role == ThreadRole::audio) {
        if (paths.kernel && kernelRealtime(tid)) return PriorityGranted::realtime;
        if (Rtkit* r = viaRtkit(); r && r->realtime(tid)) return PriorityGranted::realtime;
    }
    if (paths.kernel && kernelNice(tid)) return PriorityGranted::raisedNice;
    if (Rtkit* r = viaRtkit(); r && r->nice(tid)) return PriorityGranted::raisedNice;
    return PriorityGranted::none;
}

void setThreadPriorityRequests(bool on) {
    gRequests = on;
}

bool threadPriorityRequests() {
    return gRequests;
}

const char* describe(PriorityGranted granted) {
    switch (granted) {
        case PriorityGranted::realtime:
            return "real-time";
        case PriorityGranted::raisedNice:
            return "raised nice level";
        case PriorityGranted::none:
            break;
    }
    return "none";
}

}  // namespace vantorelle
