#include "audio/sample_fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantorelle {
namespace {

std::vector<float> counting(float from, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

std::vector<float> take(SampleFifo& fifo, size_t n) {
    std::vector<float> out(n, -1.0f);
    fifo.take(out);
    return out;
}

TEST(SampleFifo, TheCushionGoesFirstAfterEveryRunDry) {
    SampleFifo fifo(7);  // not a power of two, and small enough to wrap and grow
    EXPECT_TRUE(fifo.starved());
    fifo.appendAfterCushion(counting(1, 3), 2);
    EXPECT_EQ(take(fifo, 5), (std::vector<float>{0, 0, 1, 2, 3}));
    // Exactly as many frames as queued: empty but not starved; the next append still gets its cushion (it is empty).
    EXPECT_FALSE(fifo.starved());
    fifo.appendAfterCushion(counting(4, 2), 2);
    fifo.appendAfterCushion(counting(6, 2), 2);  // not empty, not starved: no cushion in between
    EXPECT_EQ(take(fifo, 6), (std::vector<float>{0, 0, 4, 5, 6, 7}));
    // A request beyond what is queued plays what there is, then zeros, and marks the FIFO starved.
    fifo.appendAfterCushion(counting(8, 3), 1);
    EXPECT_EQ(take(fifo, 2), (std::vector<float>{0, 8}));
    EXPECT_EQ(take(fifo, 4), (std::vector<float>{9, 10, 0, 0}));
    EXPECT_TRUE(fifo.starved());
    fifo.appendAfterCushion(counting(11, 1), 3);
    EXPECT_EQ(take(fifo, 4), (std::vector<float>{0, 0, 0, 11}));
}

TEST(SampleFifo, WrapsAroundAndDropsWhatDoesNotFit) {
    SampleFifo fifo(7);
    fifo.appendAfterCushion(counting(0, 5), 0);
    EXPECT_EQ(take(fifo, 4), counting(0, 4));
    // The tail wraps to the front; then a chunk finds room for one sample only: the rest is an overrun, and what was
    // queued stays as it was.
    fifo.appendAfterCushion(counting(5, 5), 0);
    fifo.appendAfterCushion(counting(10, 20), 0);
    EXPECT_EQ(fifo.size(), 7u);
    EXPECT_EQ(fifo.overruns(), 19u);
    EXPECT_EQ(take(fifo, 7), counting(4, 7));
    EXPECT_EQ(fifo.underruns(), 0u);
    EXPECT_EQ(take(fifo, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(fifo.underruns(), 1u);
}

TEST(SampleFifo, KeepsOnlyTheLatestWhenAsked) {
    SampleFifo fifo(10);
    fifo.appendKeepingLast(counting(0, 3), 5);
    fifo.appendKeepingLast(counting(3, 4), 5);
    EXPECT_EQ(fifo.size(), 5u);
    EXPECT_EQ(take(fifo, 5), counting(2, 5));
    fifo.appendKeepingLast(counting(10, 12), 5);
    EXPECT_EQ(take(fifo, 6), (std::vector<float>{17, 18, 19, 20, 21, 0}));
}

TEST(SampleFifo, ClearEmptiesAndRearmsTheCushion) {
    SampleFifo fifo(8);
    fifo.appendAfterCushion(counting(1, 4), 0);
    (void)take(fifo, 1);
    fifo.clear();
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_TRUE(fifo.starved());
    fifo.appendAfterCushion(counting(9, 1), 2);
    EXPECT_EQ(take(fifo, 3), (std::vector<float>{0, 0, 9}));
}

TEST(SampleFifo, AWriterAndAReaderOnTwoThreadsKeepEverySampleInOrder) {
    SampleFifo fifo(113);  // not a power of two: the counters wrap the storage at odd places
    constexpr size_t kTotal = 200'000;
    std::thread writer([&] {
        for (size_t next = 1; next <= kTotal;) {
            const size_t n = std::min<size_t>(1 + next % 97, kTotal + 1 - next);
            // A writer that waits for room, so that nothing is dropped and every sample can be checked.
            while (fifo.capacity() - fifo.size() < n) std::this_thread::yield();
            fifo.appendAfterCushion(counting(static_cast<float>(next), n), 0);
            next += n;
        }
    });
    // Counting check: the non-zero samples read must be 1, 2, 3, ... with nothing lost or repeated; zeros are the
    // reader running ahead of the writer.
    size_t expected = 1;
    std::vector<float> out(31);
    while (expected <= kTotal) {
        fifo.take(out);
        for (float v : out) {
            if (v == 0.0f) continue;
            ASSERT_EQ(v, static_cast<float>(expected));
            ++expected;
        }
    }
    writer.join();
    EXPECT_EQ(fifo.overruns(), 0u);
}

}  // namespace
}  // namespace vantorelle
