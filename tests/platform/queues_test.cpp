#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/serial_queue.h"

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
