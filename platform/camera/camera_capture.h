#pragma once

// The computer's cameras as the lip-sync camera captures them: the first camera that is not our own virtual one,
// its frames converted and scaled to 1280 x 720 BGRA and copied into buffers of our own. GStreamer behind it.
//
//     auto camera = openCaptureSource();                    // null when no camera qualifies
//     if (!camera || !camera->start(onFrame, onEnd)) ...    // no usable camera
//     camera->stop();                                       // returns once no callback runs any more
//
// Frames are copied out of GStreamer's buffers at once: a camera's own pool is small, and holding its buffers for
// the seconds of a delay ring would starve it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera_contract.h"
#include "platform/camera/camera_frames.h"

namespace vantorelle {

// One camera frame: a 1280 x 720 BGRA picture and its timing (zero for a frame that came without timing).
struct CapturedFrame {
    std::shared_ptr<camera::PixelBuffer> image;
    camera::MediaTime presentation;
    camera::MediaTime duration;
};

inline constexpr camera::MediaTime kZeroTime{0, 1};

class CaptureSource {
public:
    // Called on the source's own thread, one frame at a time.
    using FrameHandler = std::function<void(CapturedFrame frame)>;
    // Called at most once, on any thread, when the camera stops delivering by itself (an error, unplugged, the end
    // of its stream), with the reason.
    using EndHandler = std::function<void(const std::string& reason)>;

    virtual ~CaptureSource() = default;
    // Starts delivering frames. False, with nothing running, when the camera cannot be opened (taken by another
    // program, access denied, a missing GStreamer element).
    virtual bool start(FrameHandler onFrame, EndHandler onEnd) = 0;
    // Stops delivering; no handler runs once it returns. Safe to call more than once.
    virtual void stop() = 0;
};

// The camera to capture from: the first video source that GStreamer's device monitor lists (in its order) whose
// name does not hold "Vantorelle" in any letter case, through the element the device makes (v4l2src, pipewiresrc);
// or what the factory set below makes. Null when no camera qualifies.
std::unique_ptr<CaptureSource> openCaptureSource();

// Puts `factory` in place of the cameras, for the whole process (tests, benchmarks); an empty one puts the cameras
// back.
using CaptureSourceFactory = std::function<std::unique_ptr<CaptureSource>()>;
void setCaptureSourceFactory(CaptureSourceFactory factory);

// A capture source on a GStreamer source description in place of a device's element, such as
// "videotestsrc is-live=true"; the same conversion, scaling and copying follow it.
std::unique_ptr<CaptureSource> makeGstCaptureSource(std::string sourceDescription);

// The index of the camera to use among device names in the monitor's order: the first one that is not ours.
std::optional<size_t> firstUsableCamera(const std::vector<std::string>& names);

// One picture as a camera delivers it, before it is copied.
struct RawVideoFrame {
    const uint8_t* data = nullptr;
    size_t size = 0;  // bytes readable at `data`
    int width = 0;
    int height = 0;
    size_t stride = 0;
    uint32_t pixelFormat = 0;
    std::optional<int64_t> presentationNs{};  // nothing when the frame carries no time
    std::optional<int64_t> durationNs{};
};
// Copies a 1280 x 720 BGRA frame into a buffer of `pool`, row by row (the camera's rows may be padded). Nothing for
// a frame of another size or format, or whose rows do not fit in `size`.
std::optional<CapturedFrame> copyCapturedFrame(const RawVideoFrame& raw, camera::PixelBufferPool& pool);

}  // namespace vantorelle
