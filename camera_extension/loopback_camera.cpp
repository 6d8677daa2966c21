/*
 * Copies the camera's frames into a v4l2loopback device, so that programs reading video devices
 * see them too. Two threads share a locked target: the sending thread converts and writes frames
 * through the send observer and marks a device that is gone, while the watcher thread finds,
 * opens, serves and drops devices. While serving, the watcher looks at which processes hold the
 * device and starts or stops a consumer of the stream on their behalf. Until it is joined, only
 * the watcher replaces or closes the output, so shutdown signals and joins it first.
 */
#include "camera_extension/loopback_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vantorelle::camera {

namespace {

// v4l2loopback's own event (0.13 on): a reader started or stopped streaming; its first 32 bits count the readers.
constexpr uint32_t kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
// YUYV packs two pixels into four bytes, so a row of 1280 pixels would take 2560.
constexpr size_t kYUYVBytesPerRow = size_t(kFrameWidth) * 2;
// The character devices of video4linux.
constexpr unsigned kVideoMajor = 81;

// A write error after which the device is not coming back.
bool deviceGoneError(int error) {
    // Other errors, such as EAGAIN from a full device, cost one frame only. EIO is also what
    // writeConverted() records for a write that takes nothing.
    return error == ENODEV || error == ENXIO || error == EBADF || error == EIO;
}

// A line for whoever looks at what the extension did: its stderr and the system log.
void note(const std::string& line) {
    std::fprintf(stderr, "vantorelle-camera: %s\n", line.c_str());
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

std::string readFirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// Each pixel keeps its own Y, while a pair shares one U and one V. White (255, 255, 255) gives Y =
// ((220 * 255 + 128) >> 8) + 16 = 235 and U = V = 128, as the chroma weights add up to zero.
void convertBGRAToYUYV(const uint8_t* bgra, size_t bgraStride, int width, int height, uint8_t* yuyv,
                       size_t yuyvStride) {
    // From 8-bit input these sums stay within 16..235 (Y) and 16..240 (U, V): no clamping is needed, and the plain
    // integer loop is one the compiler can vectorize.
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = bgra + size_t(y) * bgraStride;
        uint8_t* out = yuyv + size_t(y) * yuyvStride;
#pragma omp simd
        // Steps by pairs, so the width is expected to be even; an odd last pixel would not be
        // converted.
        for (int pair = 0; pair < width / 2; ++pair) {
            const int b0 = in[8 * pair], g0 = in[8 * pair + 1], r0 = in[8 * pair + 2];
            const int b1 = in[8 * pair + 4], g1 = in[8 * pair + 5], r1 = in[8 * pair + 6];
            // The pair's average, halves rounded up: 10 and 13 give 12.
            const int r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
            out[4 * pair] = uint8_t(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
            out[4 * pair + 1] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            out[4 * pair + 2] = uint8_t(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
            out[4 * pair + 3] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

std::vector<LoopbackDevice> findLoopbackDevices(const std::filesystem::path& sysfsRoot,
                                                const std::filesystem::path& devRoot) {
    std::vector<LoopbackDevice> found;
    std::error_code ec;
    // With the error code passed, a root that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysfsRoot, ec)) {
        const std::string node = entry.path().filename().string();
        if (node.rfind("video", 0) != 0) continue;
        const std::string name = readFirstLine(entry.path() / "name");
        if (name.find(kProductWord) == std::string::npos) continue;
        unsigned major = 0, minor = 0;
        // The "dev" file holds the number as text: "81:10" becomes major 81, minor 10.
        // LoopbackOutput::open() later compares it with the node it opened.
        if (std::sscanf(readFirstLine(entry.path() / "dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
        found.push_back({devRoot / node, makedev(major, minor), name});
    }
    // Directory order is unspecified; sorting makes the choice among several devices repeatable.
    // The order is that of text, so video10 comes before video2.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return found;
}

std::set<pid_t> processesHolding(const std::filesystem::path& file, const std::filesystem::path& procRoot) {
    std::set<pid_t> holders;
    std::error_code ec;
    // The links under /proc name resolved paths, so the file is resolved as well; a path through a
    // symbolic link would otherwise match nothing.
    const std::filesystem::path target = std::filesystem::weakly_canonical(file, ec);
    const pid_t self = ::getpid();
    const uid_t uid = ::geteuid();
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
        const std::string name = entry.path().filename().string();
        // Process folders have names of digits only; the test also keeps std::stol from throwing
        // on the other entries.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        struct stat st {};
        // This process holds the device as its writer and must not count as a reader. Other users'
        // processes, and those that ended since the listing, are passed over.
        if (pid == self || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code fdError;
        // A descriptor folder that cannot be opened reads as empty, so that process counts as not
        // holding the file.
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError) == target && !linkError) {
                holders.insert(pid);
                break;
            }
        }
    }
    return holders;
}

// A process counts from its second look in a row, so one that opens the device only briefly starts
// nothing. Looks at {7}, {7, 9} and {9} answer false, true (7) and true (9, seen the time before).
// An empty set clears both records at once.
bool ReaderScan::look(const std::set<pid_t>& holders) {
    std::set<pid_t> counted;
    for (pid_t pid : holders)
        if (seen_.count(pid) || counted_.count(pid)) counted.insert(pid);
    seen_ = holders;
    counted_ = std::move(counted);
    return !counted_.empty();
}

LoopbackOutput::LoopbackOutput(UniqueFd fd) : fd_(std::move(fd)), yuyv_(kYUYVBytesPerRow * kFrameHeight) {}

std::unique_ptr<LoopbackOutput> LoopbackOutput::open(const LoopbackDevice& device, const VideoDeviceCalls& calls) {
    UniqueFd fd(calls.open(device.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return nullptr;
    struct stat st {};
    // The node may have been replaced since sysfs was read, so the type and number are checked on
    // the open descriptor. All the early returns close it through UniqueFd.
    if (calls.fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kVideoMajor ||
        st.st_rdev != device.number)
        return nullptr;
    v4l2_capability capability{};
    if (calls.ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) != 0) return nullptr;
    // The field is a fixed array, so the length is bounded by its size rather than by a
    // terminator.
    const std::string driver(reinterpret_cast<const char*>(capability.driver),
                             strnlen(reinterpret_cast<const char*>(capability.driver), sizeof capability.driver));
    const std::string card(reinterpret_cast<const char*>(capability.card),
                           strnlen(reinterpret_cast<const char*>(capability.card), sizeof capability.card));
    if (driver != "v4l2 loopback" || card.find(kProductWord) == std::string::npos) return nullptr;
    // With exclusive_caps=1 the device offers its output only while no writer holds it.
    const uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    // `device_caps` describes this node and `capabilities` the whole device, so the former is
    // preferred where the driver fills it in.
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) return nullptr;

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = kFrameWidth;
    format.fmt.pix.height = kFrameHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = kYUYVBytesPerRow;
    format.fmt.pix.sizeimage = kYUYVBytesPerRow * kFrameHeight;
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (calls.ioctl(fd.get(), VIDIOC_S_FMT, &format) != 0) return nullptr;
    // Another writer may have fixed a different format already; we write only what the device takes.
    if (format.fmt.pix.width != uint32_t(kFrameWidth) || format.fmt.pix.height != uint32_t(kFrameHeight) ||
        format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
        return nullptr;
    }
    // Marks this descriptor as the device's writer, so that its close gives the output back (see the header). A driver
    // that refuses it still takes our writes; only the hand-over to the next writer may then be lost.
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    calls.ioctl(fd.get(), VIDIOC_STREAMON, &type);
    return std::make_unique<LoopbackOutput>(std::move(fd));
}

bool LoopbackOutput::write(const PixelBuffer& frame) {
    if (frame.width() != kFrameWidth || frame.height() != kFrameHeight || frame.pixelFormat() != kPixelFormatBGRA)
        return false;
    // `yuyv_` is about to be overwritten, so the buffer it was made from is forgotten first;
    // otherwise the other overload could resend this picture as that one.
    converted_.reset();
    convertBGRAToYUYV(frame.data(), frame.bytesPerRow(), kFrameWidth, kFrameHeight, yuyv_.data(), kYUYVBytesPerRow);
    return writeConverted();
}

bool LoopbackOutput::write(const std::shared_ptr<PixelBuffer>& frame) {
    // The same buffer may be sent tick after tick, as the placeholder is, and is then converted
    // only once. Buffers are compared by pointer, not content, and holding the reference keeps the
    // address from being reused for another buffer. After a failed write `converted_` stays null,
    // so the next attempt converts again.
    if (frame != converted_) {
        if (!write(*frame)) return false;
        converted_ = frame;
        return true;
    }
    return writeConverted();
}

bool LoopbackOutput::writeConverted() {
    size_t written = 0;
    while (written < yuyv_.size()) {
        // A write may take only part of the frame, so each round goes on from what has been
        // written.
        const ssize_t n = ::write(fd_.get(), yuyv_.data() + written, yuyv_.size() - written);
        if (n > 0) {
            written += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of zero bytes sets no errno; it is recorded as EIO, which ends the loop and
            // counts as a device that is gone.
            lastError_ = n < 0 ? errno : EIO;
            return false;  // a full or gone device drops this frame; the next one tries again
        }
    }
    lastError_ = 0;
    return true;
}

LoopbackCamera::LoopbackCamera(const std::shared_ptr<ExtensionStream>& stream, std::shared_ptr<PixelBuffer> firstFrame,
                               Options options)
    : options_(std::move(options)),
      firstFrame_(std::move(firstFrame)),
      stream_(stream),
      target_(std::make_shared<Target>()) {
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Runs on the sending thread (the frame timer's queue), one frame at a time. It holds only the target, which
    // outlives this object for as long as a send in progress needs it.
    stream->setSendObserver([target = target_](const SampleBuffer& sample, uint64_t) {
        if (!sample.image) return;
        // The lock keeps the watcher from closing the output in mid-write. A device that is gone
        // is only marked here; the watcher sees the mark in deviceStillThere() and drops it.
        std::lock_guard lock(target->mutex);
        if (target->output && !target->output->write(sample.image) && deviceGoneError(target->output->lastError()))
            target->gone = true;
    });
    // Started last, because the watcher uses the stop event and the target right away.
    watcher_ = std::thread([this] { watch(); });
}

LoopbackCamera::~LoopbackCamera() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
    // After the join no other thread touches `reading_`, so the consumer can be stopped from here.
    // The observer goes next, and the lock then waits for a write in progress before the output is
    // closed.
    if (watcher_.joinable()) watcher_.join();
    setReading(false);
    if (auto stream = stream_.lock()) stream->setSendObserver(nullptr);
    std::lock_guard lock(target_->mutex);
    target_->output.reset();
}

std::filesystem::path LoopbackCamera::devicePath() const {
    std::lock_guard lock(target_->mutex);
    return target_->output ? target_->device.path : std::filesystem::path();
}

// True when a stop was requested, false when the span ran out. Nothing reads the event back, so it
// stays signalled for later polls; a poll error other than EINTR also counts as a stop.
bool LoopbackCamera::waitForStop(std::chrono::milliseconds span) {
    pollfd polled{stop_.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&polled, 1, int(span.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready != 0;
    }
}

// Alternates between looking for a device and serving it until a stop is requested. `saidNone`
// limits the note to one for each spell without a device, not one per look.
void LoopbackCamera::watch() {
    bool saidNone = false;
    for (;;) {
        if (!lookForDevice()) {
            if (!saidNone) {
                note("no v4l2loopback device named \"" + std::string(kProductWord) + "\" (" +
                     options_.sysfsRoot.string() + "); call apps that read video devices do not see the camera");
                saidNone = true;
            }
            if (waitForStop(options_.lookPeriod)) return;
            continue;
        }
        saidNone = false;
        // On a stop the output is left open for the destructor, which closes it after the join.
        if (serveDevice()) return;
        dropDevice();
    }
}

bool LoopbackCamera::lookForDevice() {
    for (const auto& device : findLoopbackDevices(options_.sysfsRoot, options_.devRoot)) {
        auto output = LoopbackOutput::open(device, options_.calls);
        if (!output) continue;
        // Written before the output is shared, so no lock is needed and the device has a picture
        // before any frame is sent. A failure is ignored here.
        if (firstFrame_) output->write(firstFrame_);
        {
            std::lock_guard lock(target_->mutex);
            target_->device = device;
            target_->output = std::move(output);
            target_->gone = false;
        }
        note("writing to " + device.path.string() + " (" + device.name + ")");
        // Called without the lock, so a callback may ask for devicePath() without blocking itself.
        if (options_.onDeviceChanged) options_.onDeviceChanged(device.path);
        return true;
    }
    return false;
}

void LoopbackCamera::dropDevice() {
    setReading(false);
    std::filesystem::path path;
    {
        std::lock_guard lock(target_->mutex);
        // Copied before the device is cleared, for the note below.
        path = target_->device.path;
        target_->output.reset();
        target_->device = {};
    }
    note("the device " + path.string() + " went away");
    if (options_.onDeviceChanged) options_.onDeviceChanged({});
}

bool LoopbackCamera::deviceStillThere() {
    LoopbackDevice device;
    {
        std::lock_guard lock(target_->mutex);
        if (target_->gone || !target_->output) return false;
        // Works on a copy, so that the sysfs scan below does not hold up the thread writing
        // frames.
        device = target_->device;
    }
    // The module unloaded (or the device removed): sysfs no longer lists this card under the same number.
    for (const auto& listed : findLoopbackDevices(options_.sysfsRoot, options_.devRoot))
        if (listed.path == device.path && listed.number == device.number) return true;
    return false;
}

// Returns true when the watcher should end (a stop, or a poll that failed) and false when the
// device is gone. The descriptor is used without the lock because only this thread closes the
// output while the loop runs.
bool LoopbackCamera::serveDevice() {
    int fd = -1;
    std::filesystem::path path;
    {
        std::lock_guard lock(target_->mutex);
        fd = target_->output->fd();
        path = target_->device.path;
    }
    v4l2_event_subscription subscription{};
    subscription.type = kClientUsageEvent;
    // Asks for the present state as a first event, so readers that were streaming before the
    // subscription are counted.
    subscription.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    const bool events = options_.calls.ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
    // The driver's count of streaming readers, any user's; without the event, unknown and so not a limit.
    uint32_t streaming = 1;
    ReaderScan scan;
    auto lastLook = std::chrono::steady_clock::now();
    for (;;) {
        // Without the event nothing is requested of the device, but poll still reports errors and
        // hang-ups. The array is rebuilt each round, so an interrupted poll leaves no stale
        // results.
        pollfd polled[2] = {{stop_.get(), POLLIN, 0}, {fd, short(events ? POLLPRI : 0), 0}};
        const int ready = ::poll(polled, 2, int(options_.lookPeriod.count()));
        if (ready < 0 && errno != EINTR) return true;
        if (polled[0].revents) return true;
        if ((polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) || !deviceStillThere()) return false;
        bool cue = false;
        if (events) {
            v4l2_event event{};
            // The descriptor is non-blocking, so this empties the queue and stops; the last count
            // read is the one that stands.
            while (options_.calls.ioctl(fd, VIDIOC_DQEVENT, &event) == 0) {
                if (event.type != kClientUsageEvent) continue;
                std::memcpy(&streaming, event.u.data, sizeof streaming);
                cue = true;
            }
        }
        // Looks stay a period apart, so that two in a row mean a reader stayed; a cue that nobody streams any more
        // is taken at once.
        const auto now = std::chrono::steady_clock::now();
        if (cue && streaming == 0) {
            // The empty set also wipes the scan's memory, so a reader that comes back must again
            // be seen twice.
            setReading(scan.look({}));
        } else if (now - lastLook >= options_.lookPeriod * 9 / 10) {
            // Nine tenths of the period is enough, so a wake slightly early is not put off by a
            // whole further wait: with 1000 ms, a look is due after 900. The search through the
            // processes is skipped when the driver counts no streaming reader.
            lastLook = now;
            setReading(scan.look(streaming > 0 ? options_.readersOf(path) : std::set<pid_t>{}));
        }
    }
}

void LoopbackCamera::setReading(bool reading) {
    if (reading == reading_) return;
    auto stream = stream_.lock();
    if (!stream) return;
    if (reading) {
        // Keeps the stream's own answer: after a refused start `reading_` stays false, and the
        // next look that finds a reader tries again.
        reading_ = stream->startConsumer(client_->clientID(), client_, /*readsFrameRing=*/false);
    } else {
        stream->stopConsumer(client_->clientID());
        reading_ = false;
    }
}

}  // namespace vantorelle::camera
