// Measures the lip-sync camera's hold-back as a call app sees it, and the capture queue's work per tick.
//
// 1. The camera controller with the synthetic camera and a 500 ms delay provider, the camera extension of this build
//    started by the real system-extension service, and a call app reading the virtual camera, on a private camera bus
//    (temporary XDG_RUNTIME_DIR and XDG_DATA_HOME). Each synthetic frame carries its capture time; the age at which
//    the call app receives it, minus the 500 ms, is the excess: the pump's 1/30 s grid, the extension's own 30 Hz
//    timer and the copies between them. Goal: min >= 0, median <= 70, p95 <= 100.
// 2. One pipeline in this process with a shared-memory sink queue: the time of each tick of the capture queue at
//    1280 x 720 (choosing the frame, stamping the badge, enqueueing, and every third tick the preview). Goal: median
//    <= 5 ms.
//
//     build/bench/vantorelle_camera_delay [seconds]

#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "camera/camera_sync_controller.h"
#include "camera/capture_delay_pipeline.h"
#include "platform/camera/camera_bus_client.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/temp_dir.h"

using namespace vantorelle;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until && !done();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// Stops the extension this run started, if it still answers on the private bus, and waits for it to go.
void stopExtension() {
    const auto running = camera::CameraBusClient().identity();
    if (!running) return;
    ::kill(pid_t(running->pid), SIGTERM);
    for (int i = 0; i < 300 && !camera::processEnded(running->pid); ++i) std::this_thread::sleep_for(10ms);
}

// What a call app sees: the excess of each stamped frame's age over the delay, in milliseconds.
std::vector<double> watchHoldBack(double seconds, int delayMs) {
    // As in the end-to-end test: a machine without the v4l2loopback module gives the extension no video device, so
    // the extension answering on the bus is what counts here; the call app reads the bus, as a device's reader would.
    CameraSyncController::setVideoDeviceRequired(false);
    setCaptureSourceFactory([] { return std::make_unique<testing::SyntheticCamera>(); });
    CameraSyncController camera;
    camera.setDelayProvider([delayMs] { return delayMs; });
    camera.setWatermarkText([] { return std::optional<QString>(QStringLiteral("Vantorelle · voice augmented")); });
    camera.setWatermarkLive([] { return true; });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        camera.refreshInstallState();
        camera.refresh(false);
    });
    poll.start(1000);
    camera.activate();
    runUntil([&] { return camera.status() == CameraSyncController::Status::installed; }, 10s);
    if (camera.status() != CameraSyncController::Status::installed) {
        std::fprintf(stderr, "the camera extension did not start: %s\n", camera.statusText().toUtf8().constData());
        stopExtension();
        std::exit(1);
    }

    std::vector<double> excess;
    std::atomic<bool> done{false};
    std::thread callApp([&] {
        camera::CameraSourceReader reader;
        if (!reader.start()) return;
        camera::CameraFrame frame;
        while (!done) {
            if (!reader.read(frame, 100ms)) continue;
            if (auto stamp = testing::readSyntheticStamp(frame.pixels.data(), frame.pixels.size()))
                excess.push_back(double(testing::monotonicNs() - stamp->capturedNs) / 1e6 - delayMs);
        }
    });
    runUntil([] { return false; }, std::chrono::milliseconds(long(seconds * 1000)));
    done = true;
    callApp.join();
    stopExtension();
    return excess;
}

// A sink queue in shared memory, drained by the measuring loop between ticks as the extension would.
struct MemorySink final : VirtualCameraSink {
    explicit MemorySink(std::shared_ptr<camera::SharedMemory> memory) : writer(memory) {}
    int count() const override { return writer.count(); }
    int capacity() const override { return writer.capacity(); }
    bool enqueue(const camera::FrameView& frame) override { return writer.enqueue(frame); }
    bool connected() const override { return true; }
    void stopStream() override {}
    camera::SinkQueueWriter writer;
};

std::vector<double> tickTimes(int ticks, std::vector<double>& withPreview) {
    std::shared_ptr<camera::SharedMemory> memory =
        camera::SharedMemory::create("vantorelle-bench-sink", camera::SinkQueueLayout::kBytes);
    camera::SinkQueueReader drain(memory);
    camera::PixelBufferPool pool(camera::kFrameWidth, camera::kFrameHeight, camera::kPixelFormatBGRA);
    CaptureDelayPipeline pipeline(7, 9,
                                  {.openSink = [&](uint32_t, uint32_t) { return std::make_unique<MemorySink>(memory); },
                                   .openCamera = [] { return std::make_unique<testing::SyntheticCamera>(); },
                                   .pumpPeriod = CaptureDelayPipeline::Clock::duration::zero()});
    pipeline.setDelayProvider([] { return 0.5; });
    pipeline.setWatermarkText([] { return std::optional<QString>(QStringLiteral("Vantorelle · voice augmented")); });
    pipeline.setWatermarkLive([] { return true; });
    int previews = 0;
    pipeline.setOnFrame([&](QImage) { ++previews; });
    pipeline.start();
    std::this_thread::sleep_for(1s);  // half a second of frames older than the delay

    std::vector<double> times;
    for (int i = 0; i < ticks; ++i) {
        const int before = previews;
        const auto start = std::chrono::steady_clock::now();
        pipeline.pumpNow();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        times.push_back(ms);
        if (previews != before) withPreview.push_back(ms);
        std::shared_ptr<camera::PixelBuffer> taken;
        while (drain.takeOldest(pool, taken) != camera::SinkQueueReader::Take::empty) {
        }
        std::this_thread::sleep_for(CaptureDelayPipeline::kPumpPeriod);
    }
    pipeline.stop();
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (!(seconds > 0)) return 2;
    testing::TempDir dir;
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%s, %u processors, load average at start %.2f %.2f %.2f\n", cpuModel().c_str(),
                std::thread::hardware_concurrency(), load[0], load[1], load[2]);

    const auto excess = watchHoldBack(seconds, 500);
    if (excess.empty()) {
        std::fprintf(stderr, "the call app received no frame of the synthetic camera\n");
        return 1;
    }
    std::vector<double> withPreview;
    const auto ticks = tickTimes(300, withPreview);
    std::printf("tick_ms median=%.2f p95=%.2f max=%.2f ticks=%zu; with preview median=%.2f (%zu ticks)\n",
                percentile(ticks, 0.5), percentile(ticks, 0.95), percentile(ticks, 1.0), ticks.size(),
                withPreview.empty() ? 0.0 : percentile(withPreview, 0.5), withPreview.size());
    std::printf("holdback_excess_ms min=%.1f median=%.1f p95=%.1f frames=%zu\n", percentile(excess, 0),
                percentile(excess, 0.5), percentile(excess, 0.95), excess.size());
    return 0;
}
