// vantorelle-camera-view: plays either end of the virtual camera, for people and checks.
//
//     vantorelle-camera-view watch --seconds S [--png FILE]
//         plays a call app: starts the camera's source stream and reads its frames for S seconds. Its last line is
//         `frames=N live=L placeholder=P distinct=D`: N frames read, L of them numbered frames from `feed`, P the
//         placeholder, D distinct frame numbers. The line before says whether the numbers only ever went up
//         (`in_order=1`). --png writes the last frame read.
//     vantorelle-camera-view feed --seconds S
//         plays the application: starts the camera's sink stream and enqueues numbered frames 30 times a second
//         while its queue has room. Its last line is `enqueued=E full=F`.
//
// Both find the extension on the camera bus of this user's session (XDG_RUNTIME_DIR). Exit status 1 when the
// camera cannot be reached (for watch, also when the extension goes away while it watches), 2 for bad arguments.
// --help prints the usage on stdout.

#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/serial_queue.h"
#include "platform/camera/camera_bus_client.h"
#include "tools/numbered_frame.h"

using namespace vantorelle;
using namespace vantorelle::camera;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "usage: vantorelle-camera-view watch --seconds S [--png FILE]\n"
    "       vantorelle-camera-view feed --seconds S\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

struct Arguments {
    std::string command;
    double seconds = 0;
    std::string png;
};

std::optional<Arguments> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Arguments args;
    args.command = argv[1];
    if (args.command != "watch" && args.command != "feed") return std::nullopt;
    bool haveSeconds = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (option == "--seconds") {
            char* end = nullptr;
            args.seconds = std::strtod(value, &end);
            if (end == value || *end || !(args.seconds > 0 && args.seconds <= 86400)) return std::nullopt;
            haveSeconds = true;
        } else if (option == "--png" && args.command == "watch" && *value) {
            args.png = value;
        } else {
            return std::nullopt;
        }
    }
    if (!haveSeconds) return std::nullopt;
    return args;
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int watch(const Arguments& args) {
    CameraSourceReader reader;
    if (!reader.start()) {
        std::fprintf(stderr, "vantorelle-camera-view: the virtual camera cannot be reached\n");
        return 1;
    }
    const auto until = after(args.seconds);
    long frames = 0, live = 0, placeholder = 0;
    std::set<uint32_t> distinct;
    std::optional<uint32_t> lastNumber;
    bool inOrder = true;
    CameraFrame frame;
    bool haveFrame = false;
    bool gone = false;
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!reader.read(frame, std::min(left, std::chrono::milliseconds(100)))) {
            // No frame for a while: either nothing was sent, or there is nobody left to send one.
            if (!reader.connected()) {
                gone = true;
                break;
            }
            continue;
        }
        haveFrame = true;
        ++frames;
        if (auto number = readFrameNumber(frame.pixels.data(), frame.bytesPerRow)) {
            ++live;
            distinct.insert(*number);
            if (lastNumber && *number < *lastNumber) inOrder = false;
            lastNumber = number;
        } else if (isPlaceholderFrame(frame.pixels.data(), frame.bytesPerRow)) {
            ++placeholder;
        }
    }
    reader.stop();
    if (!args.png.empty() && haveFrame) {
        QImage image(frame.pixels.data(), frame.width, frame.height, qsizetype(frame.bytesPerRow),
                     QImage::Format_ARGB32_Premultiplied);  // BGRA in memory on a little-endian machine
        if (!image.save(QString::fromStdString(args.png), "PNG"))
            std::fprintf(stderr, "vantorelle-camera-view: cannot write %s\n", args.png.c_str());
    }
    std::printf("in_order=%d\n", inOrder ? 1 : 0);
    std::printf("frames=%ld live=%ld placeholder=%ld distinct=%zu\n", frames, live, placeholder, distinct.size());
    if (gone) {
        std::fprintf(stderr, "vantorelle-camera-view: the camera extension went away\n");
        return 1;
    }
    return 0;
}

int feed(const Arguments& args) {
    CameraBusClient bus;
    const auto camera = findVirtualCamera(bus);
    if (!camera || camera->streams.size() < 2) {
        std::fprintf(stderr, "vantorelle-camera-view: the virtual camera cannot be reached\n");
        return 1;
    }
    const ObjectID sink = camera->streams[1];
    auto copied = bus.copySinkQueue(sink);
    if (!copied.queue || !bus.startStream(camera->device, sink)) {
        std::fprintf(stderr, "vantorelle-camera-view: could not open the camera sink stream (%d)\n", copied.status);
        return 1;
    }
    std::vector<uint8_t> picture(kFrameBytes);
    drawNumberedFrame(picture.data(), kFrameBytesPerRow, 0);
    long enqueued = 0, full = 0;
    uint32_t number = 0;
    {
        SerialQueue pump("durezu.quorvan.vantorelle.camera.feed");
        const auto start = Clock::now();
        auto timer = pump.repeat(std::chrono::nanoseconds(1'000'000'000 / 30), [&] {
            writeFrameNumber(picture.data(), kFrameBytesPerRow, ++number);
            const auto presentation = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
            if (copied.queue->count() >= copied.queue->capacity()) {
                ++full;
                return;
            }
            const FrameView frame{.data = picture.data(),
                                  .width = kFrameWidth,
                                  .height = kFrameHeight,
                                  .bytesPerRow = kFrameBytesPerRow,
                                  .pixelFormat = kPixelFormatBGRA,
                                  .presentation = {presentation.count(), 1'000'000'000},
                                  .duration = kFrameDuration};
            if (copied.queue->enqueue(frame)) ++enqueued;
        });
        std::this_thread::sleep_until(after(args.seconds));
        timer.cancel();
        pump.sync([] {});
    }
    bus.stopStream(camera->device, sink);
    std::printf("enqueued=%ld full=%ld\n", enqueued, full);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto args = parse(argc, argv);
    if (!args) return usage();
    return args->command == "watch" ? watch(*args) : feed(*args);
}
