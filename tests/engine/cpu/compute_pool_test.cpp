#include "engine/cpu/compute_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorelle::cpu {
namespace {

// Every index exactly once, over loop sizes below, at and far above the thread count, loop after loop (the workers
// take each new loop, never one they already finished), and spread over more than one thread when there is work.
TEST(ComputePool, RunsEveryIndexOnceAcrossLoops) {
    ComputePool pool(4);
    for (int round = 0; round < 200; ++round) {
        const int64_t count = std::vector<int64_t>{1, 3, 4, 7, 64, 1000}[round % 6];
        std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
        pool.parallelFor(count, [&](int64_t i) { hits[static_cast<size_t>(i)].fetch_add(1); });
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << round << " " << i;
    }
    std::mutex m;
    std::set<std::thread::id> seen;
    pool.parallelFor(400, [&](int64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
    });
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(pool.threadIds().size(), 3u);  // the caller takes part; three threads of the pool's own
}

// A loop inside a loop runs on its own thread instead of waiting for work that waits for it; loops from two threads at
// once take turns, and both come out whole.
TEST(ComputePool, NestedLoopsRunInlineAndConcurrentOnesTakeTurns) {
    ComputePool pool(4);
    std::atomic<int64_t> total{0};
    pool.parallelFor(8, [&](int64_t) { pool.parallelFor(8, [&](int64_t j) { total += j; }); });
    EXPECT_EQ(total.load(), 8 * 28);

    std::atomic<int64_t> a{0}, b{0};
    std::thread other([&] {
        for (int r = 0; r < 100; ++r) pool.parallelFor(50, [&](int64_t i) { a += i; });
    });
    for (int r = 0; r < 100; ++r) pool.parallelFor(50, [&](int64_t i) { b += i; });
    other.join();
    EXPECT_EQ(a.load(), 100 * 1225);
    EXPECT_EQ(b.load(), 100 * 1225);
}

// A limit on the calling thread keeps its loops to that many threads, the caller included, and ends with it.
TEST(ComputePool, AThreadLimitKeepsALoopNarrow) {
    ComputePool pool(4);
    const auto threadsSeen = [&] {
        std::mutex m;
        std::set<std::thread::id> seen;
        pool.parallelFor(200, [&](int64_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::lock_guard lock(m);
            seen.insert(std::this_thread::get_id());
        });
        return seen.size();
    };
    {
        ComputePool::ThreadLimit two(2);
        for (int round = 0; round < 5; ++round) EXPECT_LE(threadsSeen(), 2u);
    }
    EXPECT_GT(threadsSeen(), 2u);
}

// A body that throws: the others still run, the caller gets the exception once all are done, and the pool goes on.
TEST(ComputePool, ABodysExceptionReachesTheCaller) {
    ComputePool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(30,
                                  [&](int64_t i) {
                                      ++ran;
                                      if (i == 7) throw std::runtime_error("tile 7");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 30);
    std::atomic<int> after{0};
    pool.parallelFor(10, [&](int64_t) { ++after; });
    EXPECT_EQ(after.load(), 10);
}

// Threads that slept (a spin of zero sends them straight to sleep) wake for the next loop; a new thread count
// replaces the workers.
TEST(ComputePool, SleepingThreadsWakeAndTheCountChanges) {
    ComputePool pool(4);
    pool.setSpin(std::chrono::microseconds(0));
    for (int round = 0; round < 50; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 3 == 0 ? 500 : 0));
        std::atomic<int> n{0};
        pool.parallelFor(16, [&](int64_t) { ++n; });
        ASSERT_EQ(n.load(), 16);
    }
    pool.setThreads(2);
    EXPECT_EQ(pool.threads(), 2);
    EXPECT_EQ(pool.threadIds().size(), 1u);
    std::atomic<int> n{0};
    pool.parallelFor(16, [&](int64_t) { ++n; });
    EXPECT_EQ(n.load(), 16);
}

}  // namespace
}  // namespace vantorelle::cpu
