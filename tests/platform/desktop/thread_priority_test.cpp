#include "platform/desktop/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

// What a stand-in for RealtimeKit was asked.
struct Request {
    QString method;
    qulonglong thread;
    qlonglong level;
};

// RealtimeKit's interface as its daemon offers it: three properties and the two requests, each recorded and granted
// (or, with `refuseRealtime`, refused the way the daemon refuses, with an error).
class FakeRtkit final : public QDBusVirtualObject {
public:
    // Set before the object is registered on the bus, so the service thread sees one fixed value.
    bool refuseRealtime = false;
    std::mutex mutex;
    std::vector<Request> requests;

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        if (m.interface() == QStringLiteral("org.freedesktop.DBus.Properties") && m.member() == QStringLiteral("Get")) {
            const QString name = m.arguments().value(1).toString();
            // A name other than the first two, not just the nice limit, gets -15. The 200000 is
            // the bound the test on RLIMIT_RTTIME compares against.
            const qlonglong value = name == QStringLiteral("RTTimeUSecMax")         ? 200000
                                    : name == QStringLiteral("MaxRealtimePriority") ? 20
                                                                                    : -15;
            connection.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        const QString member = m.member();
        if (member != QStringLiteral("MakeThreadRealtime") && member != QStringLiteral("MakeThreadHighPriority"))
            return false;
        {
            // Recorded before any reply goes out, and before the refusal is decided: a caller that
            // has its answer finds its request in the list, refused or not.
            std::lock_guard lock(mutex);
            requests.push_back({member, m.arguments().value(0).toULongLong(), m.arguments().value(1).toLongLong()});
        }
        if (refuseRealtime && member == QStringLiteral("MakeThreadRealtime"))
            connection.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), "no"));
        else
            connection.send(m.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

// A private bus with the stand-in on it, served from its own thread (the requests block the calling thread), both
// stopped when the test ends.
class ThreadPriorityTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the folder holds the bus's configuration and socket
    // and must outlive the daemon.
    testing::TempDir dir;
    QProcess daemon;
    QString address;
    QThread serviceThread;
    FakeRtkit* rtkit = nullptr;

    void SetUp() override {
        // The stream is a temporary that closes at the end of this statement, so the configuration
        // is complete on disk before the daemon reads it.
        std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string()
                                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        // Without forking, the daemon stays the child that TearDown can kill. It prints its
        // address on standard output because the socket's name in the folder is chosen at start.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                      QStringLiteral("--config-file=") + QString::fromStdString((dir / "bus.conf").string())});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        // Waits for a whole line, at most 100 times 50 ms, so 5 seconds; a daemon that printed
        // nothing leaves the address empty and fails the check below.
        for (int i = 0; i < 100 && !daemon.canReadLine(); ++i) daemon.waitForReadyRead(50);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }

    void offerRtkit(bool refuseRealtime) {
        QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake-rtkit"));
        ASSERT_TRUE(service.isConnected());
        rtkit = new FakeRtkit;
        rtkit->refuseRealtime = refuseRealtime;
        serviceThread.start();
        // Moved before it is registered, so that calls are delivered on the service thread. On the
        // test's thread they would wait behind the very request that blocks it. The service name
        // comes last, when the object can already answer.
        rtkit->moveToThread(&serviceThread);
        ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/RealtimeKit1"), rtkit));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.RealtimeKit1")));
    }

    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-rtkit"));
        QDBusConnection::disconnectFromBus(QStringLiteral("vantorelle-rtkit"));
        serviceThread.quit();
        serviceThread.wait();
        delete rtkit;
        daemon.kill();
        daemon.waitForFinished(5000);
    }

    // A request for a thread of our own that lives until the request returned.
    PriorityGranted request(ThreadRole role, const PriorityPaths& paths, pid_t* tid = nullptr) {
        // The first promise brings out the kernel's thread id, the second holds the thread until
        // the request has returned; had it ended earlier, the id would name no thread.
        std::promise<pid_t> started;
        std::promise<void> done;
        std::thread t([&] {
            started.set_value(gettid());
            done.get_future().wait();
        });
        const pid_t id = started.get_future().get();
        const PriorityGranted granted = raiseThreadPriority(id, role, paths);
        if (tid) *tid = id;
        done.set_value();
        t.join();
        return granted;
    }
};

TEST_F(ThreadPriorityTest, AskRealtimeKitWhenTheKernelWillNot) {
    offerRtkit(false);
    const PriorityPaths viaRtkit{.kernel = false, .rtkitBus = address};
    pid_t compute = 0, audio = 0;
    EXPECT_EQ(request(ThreadRole::compute, viaRtkit, &compute), PriorityGranted::raisedNice);
    EXPECT_EQ(request(ThreadRole::audio, viaRtkit, &audio), PriorityGranted::realtime);
    std::lock_guard lock(rtkit->mutex);
    ASSERT_EQ(rtkit->requests.size(), 2u);
    EXPECT_EQ(rtkit->requests[0].method, QStringLiteral("MakeThreadHighPriority"));
    EXPECT_EQ(rtkit->requests[0].thread, static_cast<qulonglong>(compute));
    EXPECT_EQ(rtkit->requests[0].level, kComputeNice);
    EXPECT_EQ(rtkit->requests[1].method, QStringLiteral("MakeThreadRealtime"));
    EXPECT_EQ(rtkit->requests[1].thread, static_cast<qulonglong>(audio));
    EXPECT_EQ(rtkit->requests[1].level, kAudioRealtimePriority);
    // RealtimeKit only grants real time to a process whose real-time CPU time is bounded, at most by its own limit.
    rlimit rt{};
    // The limit belongs to the whole process, so it can be read here although the request was for
    // another thread, since ended. An unlimited value is the largest number and would fail the
    // comparison.
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rt), 0);
    EXPECT_LE(rt.rlim_max, 200000u);
}

TEST_F(ThreadPriorityTest, AnAudioThreadRefusedRealTimeStillGetsTheNiceLevel) {
    offerRtkit(true);
    EXPECT_EQ(request(ThreadRole::audio, {.kernel = false, .rtkitBus = address}), PriorityGranted::raisedNice);
    std::lock_guard lock(rtkit->mutex);
    // Two entries, because the refused real-time request is recorded first and the fallback to the
    // nice level second.
    ASSERT_EQ(rtkit->requests.size(), 2u);
    EXPECT_EQ(rtkit->requests[1].method, QStringLiteral("MakeThreadHighPriority"));
}

TEST_F(ThreadPriorityTest, NothingToAskLeavesTheThreadAsItWas) {
    // A bus without RealtimeKit, and no kernel path: no error, nothing granted.
    EXPECT_EQ(request(ThreadRole::compute, {.kernel = false, .rtkitBus = address, .timeoutMs = 500}),
              PriorityGranted::none);
    // With both paths off there is nobody to ask, even though the fixture's bus is running.
    EXPECT_EQ(request(ThreadRole::audio, {.kernel = false, .rtkit = false}), PriorityGranted::none);
}

// The kernel path grants what the process's limits allow (as root here, in CI perhaps not): whatever it reports is what
// the thread then has.
TEST_F(ThreadPriorityTest, WhatTheKernelGrantsIsWhatTheThreadHas) {
    for (const ThreadRole role : {ThreadRole::compute, ThreadRole::audio}) {
        std::promise<pid_t> started;
        std::promise<void> checked;
        std::promise<std::pair<int, int>> seen;  // policy, nice level, read on the thread itself
        // Holds the thread back from reading its own values until the request has returned;
        // otherwise it could report the state from before the change.
        std::promise<void> asked;
        std::thread t([&] {
            started.set_value(gettid());
            asked.get_future().wait();
            // Zero means the calling thread in both calls, as Linux keeps nice levels per thread.
            // The reset-on-fork flag is returned mixed into the policy, so it is masked off to
            // leave plain SCHED_RR or SCHED_OTHER.
            seen.set_value({sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, getpriority(PRIO_PROCESS, 0)});
            checked.get_future().wait();
        });
        const PriorityGranted granted = raiseThreadPriority(started.get_future().get(), role, {.rtkit = false});
        asked.set_value();
        const auto [policy, nice] = seen.get_future().get();
        checked.set_value();
        t.join();
        SCOPED_TRACE(describe(granted));
        EXPECT_EQ(policy, granted == PriorityGranted::realtime ? SCHED_RR : SCHED_OTHER);
        // Only this grant promises a nice level; with nothing granted, the thread keeps the one it
        // inherited.
        if (granted == PriorityGranted::raisedNice) {
            EXPECT_EQ(nice, kComputeNice);
        }
        if (role == ThreadRole::compute) {
            EXPECT_NE(granted, PriorityGranted::realtime);
        }
    }
}

}  // namespace
}  // namespace vantorelle
