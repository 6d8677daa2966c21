#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/main_queue.h"
#include "platform/base/serial_queue.h"

namespace vantorelle {
namespace {

TEST(SerialQueue, RunsJobsOneAtATimeInOrder) {
    std::vector<int> order;  // touched only by the queue's jobs, unguarded on purpose
    std::atomic<int> running{0}, mostAtOnce{0};
    {
        SerialQueue queue("test");
        std::vector<std::thread> producers;
        for (int i = 0; i < 200; ++i) {
            queue.async([&, i] {
                const int now = ++running;
                mostAtOnce = std::max(mostAtOnce.load(), now);
                order.push_back(i);
                std::this_thread::yield();
                --running;
            });
        }
        queue.sync([] {});
        EXPECT_EQ(order.size(), 200u);
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, DestructionRunsWhatIsStillQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue;
        queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, AThrowingJobDoesNotStopTheQueue) {
    SerialQueue queue;
    std::atomic<bool> after{false};
    queue.async([] { throw std::runtime_error("lost"); });
    queue.async([&] { after = true; });
    queue.sync([] {});
    EXPECT_TRUE(after);
    // A sync job's failure reaches the caller who waited for it.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("seen"); }), std::runtime_error);
}

TEST(SerialQueue, SyncFromItsOwnJobRunsInPlace) {
    SerialQueue queue;
    bool inner = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { inner = true; });  // waiting for itself would never end
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(queue.isCurrent());
}

using namespace std::chrono_literals;

// Tick times of a timer, kept by the tick itself.
struct TickLog {
    std::mutex mutex;
    std::vector<SerialQueue::Clock::time_point> at;
    void tick() {
        std::lock_guard lock(mutex);
        at.push_back(SerialQueue::Clock::now());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return at.size();
    }
};

TEST(SerialQueueTimer, FirstTickNowThenOnePerPeriod) {
    SerialQueue queue;
    TickLog log;
    const auto start = SerialQueue::Clock::now();
    auto timer = queue.repeat(10s, [&] { log.tick(); });
    for (int i = 0; i < 200 && log.count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(log.count(), 1u) << "the first tick comes at once, not a period later";
    EXPECT_LT(log.at[0] - start, 5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count(), 1u);
    EXPECT_TRUE(timer.active());
}

TEST(SerialQueueTimer, TicksMissedWhileTheQueueWasBusyAreSkipped) {
    SerialQueue queue;
    TickLog log;
    std::atomic<bool> release{false};
    queue.async([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    auto timer = queue.repeat(10ms, [&] { log.tick(); });
    std::this_thread::sleep_for(300ms);  // thirty ticks come due while the queue is held
    release = true;
    std::this_thread::sleep_for(100ms);
    timer.cancel();
    queue.sync([] {});
    // One late tick, then about ten on the grid; catching up would have run thirty more at once.
    EXPECT_GE(log.count(), 2u);
    EXPECT_LE(log.count(), 16u);
}

TEST(SerialQueueTimer, CancelledOrDroppedTimersTickNoMore) {
    SerialQueue queue;
    TickLog cancelled, dropped, fromInside;
    auto a = queue.repeat(5ms, [&] { cancelled.tick(); });
    auto b = std::make_unique<SerialQueue::Timer>(queue.repeat(5ms, [&] { dropped.tick(); }));
    SerialQueue::Timer c;
    c = queue.repeat(5ms, [&] {
        fromInside.tick();
        c.cancel();
    });
    std::this_thread::sleep_for(50ms);
    a.cancel();
    b.reset();
    queue.sync([] {});  // a tick already begun has finished
    const size_t counts[] = {cancelled.count(), dropped.count()};
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
    EXPECT_FALSE(a.active());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancelled.count(), counts[0]);
    EXPECT_EQ(dropped.count(), counts[1]);
    EXPECT_EQ(fromInside.count(), 1u);
}

TEST(SerialQueueTimer, DelayedJobsRunInTheOrderTheirTimeComes) {
    SerialQueue queue;
    std::vector<int> order;  // touched only by the queue's jobs
    std::atomic<int> ran{0};
    const auto start = SerialQueue::Clock::now();
    SerialQueue::Clock::time_point secondAt;
    queue.asyncAfter(120ms, [&] {
        order.push_back(2);
        secondAt = SerialQueue::Clock::now();
        ++ran;
    });
    queue.asyncAfter(40ms, [&] {
        order.push_back(1);
        ++ran;
    });
    queue.async([&] {
        order.push_back(0);
        ++ran;
    });
    for (int i = 0; i < 500 && ran < 3; ++i) std::this_thread::sleep_for(10ms);
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(secondAt - start, 120ms) << "never before its time";
}

TEST(SerialQueueTimer, TheQueueMayBeLetGoFromItsOwnTick) {
    // An owner whose timer's tick holds it alive: the last reference can drop on the queue's own thread.
    struct Owner {
        SerialQueue queue;
        SerialQueue::Timer timer;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    std::atomic<bool> released{false}, ticked{false};
    owner->timer = owner->queue.repeat(5ms, [weak, &ticked, &released] {
        if (auto self = weak.lock()) {
            ticked = true;
            while (!released) std::this_thread::sleep_for(1ms);
        }  // `self` is the last reference here
    });
    while (!ticked) std::this_thread::sleep_for(1ms);
    owner.reset();
    released = true;
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(weak.expired());
}

// Spins the main loop until `done` or about two seconds.
template <class F>
void processUntil(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(MainQueue, WorkFromAnotherThreadRunsOnTheMainThread) {
    QObject target;
    std::thread::id ranOn;
    float got = 0;
    auto callback = mainQueueCallback(&target, [&](QObject*, float level) {
        ranOn = std::this_thread::get_id();
        got = level;
    });
    std::thread worker([&] { callback(0.25f); });
    worker.join();
    EXPECT_EQ(got, 0.0f) << "must be queued, never run in place";
    processUntil([&] { return got != 0.0f; });
    EXPECT_EQ(got, 0.25f);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueue, WorkForADestroyedObjectIsDropped) {
    auto target = std::make_unique<QObject>();
    bool ran = false;
    auto callback = mainQueueCallback(target.get(), [&](QObject*) { ran = true; });
    std::thread worker([&] { callback(); });
    worker.join();
    target.reset();  // gone before the main loop gets to the job
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(ran);

    // The same path with the object alive does run, so the check above is not vacuous.
    QObject alive;
    runOnMain(QPointer<QObject>(&alive), [&](QObject*) { ran = true; });
    processUntil([&] { return ran; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantorelle
