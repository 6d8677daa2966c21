// The render callbacks run on the sound server's real-time thread: taking from the output and monitor FIFOs must not
// allocate, whether the FIFO has enough, runs dry, or was overrun by the conversion queue.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/audio_service_impl.h"
#include "engine/passthrough_converter.h"

namespace {
thread_local size_t allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vantorelle {

struct AudioServiceProbe {
    static AudioService::Impl& of(AudioService& s) { return *s.impl_; }
};

namespace {

TEST(RenderPath, TakesFromTheFifosWithoutAllocating) {
    AudioService service(std::make_shared<PassthroughConverter>());
    auto& impl = AudioServiceProbe::of(service);
    impl.resampler = std::make_unique<ChunkResampler>(AudioFormat{16000, 1});
    service.setMonitorOn(true);
    const std::vector<float> block(AudioService::kTapFrames, 0.25f);
    // More than the output FIFO holds.
    for (int i = 0; i < 120; ++i) impl.tap(block);
    impl.queue.sync([] {});
    ASSERT_EQ(impl.fifo.size(), impl.fifo.capacity());
    ASSERT_GT(impl.fifo.overruns(), 0u);

    size_t counted = 1;
    std::thread render([&] {
        std::vector<float> out(441);  // an odd request size, as a server asks
        allocations = 0;
        while (impl.fifo.size() > 0) impl.render(out);  // ends with a shortfall: zeros and the starved mark
        impl.render(out);
        for (int i = 0; i < 50; ++i) impl.renderMonitor(out);
        counted = allocations;
    });
    render.join();
    EXPECT_EQ(counted, 0u);
    EXPECT_TRUE(impl.fifo.starved());
}

}  // namespace
}  // namespace vantorelle
