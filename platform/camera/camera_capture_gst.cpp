// The camera on GStreamer: the chosen device's element (or a test description) ! videoconvert ! videoscale !
// 1280 x 720 BGRA with square pixels ! appsink. The app sink keeps one frame and drops late ones; each frame is copied
// into a buffer of our pool on the streaming thread and handed on from there.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/base/c_handle.h"
#include "platform/camera/camera_capture.h"

namespace vantorelle {

namespace {

using GstObjectPtr = std::unique_ptr<GstObject, CFree<&gst_object_unref>>;
using GstCapsPtr = std::unique_ptr<GstCaps, CFree<&gst_caps_unref>>;
using GstSamplePtr = std::unique_ptr<GstSample, CFree<&gst_sample_unref>>;
using GErrorPtr = std::unique_ptr<GError, CFree<&g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, CFree<&g_free>>;

// The pool keeps enough buffers for the delay ring's three seconds at 30 frames a second and the frames in flight,
// so a running capture stops allocating after its first seconds.
constexpr size_t kPoolKeep = 100;

// gst_init_check reports a failure where gst_init would end the process. The first result holds
// for the whole process: if GStreamer failed to start once, later calls return false without
// trying again.
bool initialize() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
    return ready;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which the
    // bytes of a UTF-8 name are wherever char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold factoryMutex() for as long as they use the returned reference. An empty function
// means that the real cameras are used.
CaptureSourceFactory& factoryOverride() {
    static CaptureSourceFactory factory;
    return factory;
}

// Each start() builds a new pipeline and stop() tears it down, so one object can be started again.
// The caller's thread, the streaming thread (newSample) and whichever thread posts a bus message
// meet here. The handlers are replaced only while no pipeline exists, which is why newSample can
// read onFrame_ without a lock.
class GstCaptureSource final : public CaptureSource {
public:
    // Takes ownership of `device` when it is given, else makes its source from `description`.
    GstCaptureSource(GstDevice* device, std::string description)
        : device_(device ? GST_OBJECT(device) : nullptr),
          description_(std::move(description)),
          pool_(camera::kFrameWidth, camera::kFrameHeight, camera::kPixelFormatBGRA, kPoolKeep) {}
    // The callbacks hold a plain pointer to this object, so the pipeline has to be down before any
    // member is destroyed.
    ~GstCaptureSource() override { stop(); }

    bool start(FrameHandler onFrame, EndHandler onEnd) override {
        // A second start() replaces the running capture. The old callbacks must have ended before
        // the handlers are overwritten below.
        stop();
        if (!initialize()) return false;
        onFrame_ = std::move(onFrame);
        onEnd_ = std::move(onEnd);
        {
            std::lock_guard lock(endMutex_);
            ended_ = false;
            starting_ = true;
            failedWhileStarting_ = false;
        }
        GstElement* source = makeSource();
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* scale = gst_element_factory_make("videoscale", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        pipeline_.reset(GST_OBJECT(gst_pipeline_new("durezu.quorvan.vantorelle.camera.capture")));
        if (!source || !convert || !scale || !filter || !sink) {
            // New elements carry a floating reference and no bin owns them yet. Sinking it and
            // then dropping it frees each one that was made.
            for (GstElement* e : {source, convert, scale, filter, sink})
                if (e) gst_object_unref(gst_object_ref_sink(e));
            pipeline_.reset();
            return false;
        }
        GstCapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                            camera::kFrameWidth, "height", G_TYPE_INT, camera::kFrameHeight,
                                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
        g_object_set(filter, "caps", caps.get(), nullptr);
        // No mirroring anywhere: call apps mirror for their own preview if they wish.
        g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GstCaptureSource::newSample;
        // GStreamer copies the struct, so a local one is enough.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

        GstBin* bin = GST_BIN(pipeline_.get());
        // The pipeline takes over the elements here, so from now on resetting pipeline_ frees them
        // as well.
        gst_bin_add_many(bin, source, convert, scale, filter, sink, nullptr);
        if (!gst_element_link_many(source, convert, scale, filter, sink, nullptr)) {
            pipeline_.reset();
            return false;
        }
        GstObjectPtr bus(GST_OBJECT(gst_element_get_bus(GST_ELEMENT(pipeline_.get()))));
        // Installed before the state change, so that errors posted while the camera opens already
        // reach busMessage. A synchronous handler also needs no main loop.
        gst_bus_set_sync_handler(GST_BUS(bus.get()), &GstCaptureSource::busMessage, this, nullptr);
        // PLAYING may be reached asynchronously, so any result but FAILURE only means that the
        // camera was not refused yet. An error after starting_ is cleared goes to onEnd_ instead.
        const bool refused =
            gst_element_set_state(GST_ELEMENT(pipeline_.get()), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE;
        bool failed;
        {
            std::lock_guard lock(endMutex_);
            starting_ = false;
            // Either sign is enough: a refused state change, or an error message posted before
            // starting_ was cleared. The caller then gets false and onEnd_ is not called.
            failed = refused || failedWhileStarting_;
        }
        if (failed) {
            stop();
            return false;
        }
        return true;
    }

    void stop() override {
        if (!pipeline_) return;
        // Joins the streaming threads: no callback runs once the state is NULL.
        {
            // With ended_ set first, an error or end of stream during the shutdown is not reported
            // and newSample drops a frame still in flight. The lock must be released before the
            // state change: that call waits for the streaming threads, and one of them may be
            // waiting for this lock in busMessage.
            std::lock_guard lock(endMutex_);
            ended_ = true;
        }
        gst_element_set_state(GST_ELEMENT(pipeline_.get()), GST_STATE_NULL);
        GstObjectPtr bus(GST_OBJECT(gst_element_get_bus(GST_ELEMENT(pipeline_.get()))));
        // Clears the bus's pointer to this object, in case something else still holds a reference
        // to the bus.
        gst_bus_set_sync_handler(GST_BUS(bus.get()), nullptr, nullptr, nullptr);
        pipeline_.reset();
    }

private:
    GstElement* makeSource() {
        if (device_) return gst_device_create_element(GST_DEVICE(device_.get()), nullptr);
        GError* error = nullptr;
        // TRUE gives the bin ghost pads for the unconnected pads inside it, so a description such
        // as "videotestsrc is-live=true" links to videoconvert like a single element.
        GstElement* bin = gst_parse_bin_from_description(description_.c_str(), TRUE, &error);
        GErrorPtr owned(error);
        return owned ? nullptr : bin;
    }

    static GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<GstCaptureSource*>(data);
        GstSamplePtr sample(gst_app_sink_pull_sample(sink));
        // A frame that cannot be used is skipped with GST_FLOW_OK here and below, since an error
        // result would stop the whole stream.
        if (!sample) return GST_FLOW_OK;
        GstVideoInfo info;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstCaps* caps = gst_sample_get_caps(sample.get());
        if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return GST_FLOW_OK;
        GstVideoFrame mapped;
        if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) return GST_FLOW_OK;
        const auto plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
        const size_t offset = GST_VIDEO_FRAME_PLANE_OFFSET(&mapped, 0);
        // The plane may begin some way into the mapping, so the readable size is what remains
        // after the offset, or 0 where the subtraction would wrap. A negative stride (rows stored
        // bottom up) becomes 0 too, and copyCapturedFrame turns it down as too short.
        const size_t mappedSize = mapped.map[0].size;
        RawVideoFrame raw{
            .data = plane,
            .size = mappedSize > offset ? mappedSize - offset : 0,
            .width = GST_VIDEO_FRAME_WIDTH(&mapped),
            .height = GST_VIDEO_FRAME_HEIGHT(&mapped),
            .stride = size_t(std::max(0, GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0))),
            .pixelFormat = GST_VIDEO_FRAME_FORMAT(&mapped) == GST_VIDEO_FORMAT_BGRA ? camera::kPixelFormatBGRA : 0,
        };
        if (GST_BUFFER_PTS_IS_VALID(buffer)) raw.presentationNs = int64_t(GST_BUFFER_PTS(buffer));
        if (GST_BUFFER_DURATION_IS_VALID(buffer)) raw.durationNs = int64_t(GST_BUFFER_DURATION(buffer));
        auto frame = copyCapturedFrame(raw, self->pool_);
        // The mapping and the sample are released before the handler runs, so a slow handler does
        // not keep the camera's buffer. The frame has its own copy by now.
        gst_video_frame_unmap(&mapped);
        sample.reset();
        if (frame && !self->ended_) self->onFrame_(std::move(*frame));
        return GST_FLOW_OK;
    }

    // Runs on the thread that posts the message; it only reports, since stopping from a streaming thread would wait
    // for itself.
    static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<GstCaptureSource*>(data);
        std::string reason;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            GErrorPtr owned(error);
            reason = owned && owned->message ? owned->message : "camera error";
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            reason = "the camera's stream ended";
        } else {
            // Other messages are dropped as well: nothing reads this bus, and its queue would only
            // grow.
            return GST_BUS_DROP;
        }
        std::lock_guard lock(self->endMutex_);
        // An error while the camera opens is start()'s failure to report, not an end.
        if (self->starting_) {
            self->failedWhileStarting_ = true;
        } else if (!self->ended_.exchange(true) && self->onEnd_) {
            // The exchange lets only the first report through: an error followed by an end of
            // stream gives one call. The handler runs with endMutex_ held, so it must not call
            // start() or stop() itself, which take the same lock.
            self->onEnd_(reason);
        }
        return GST_BUS_DROP;
    }

    GstObjectPtr device_;
    std::string description_;
    camera::PixelBufferPool pool_;
    FrameHandler onFrame_;
    EndHandler onEnd_;
    std::mutex endMutex_;
    // Written under endMutex_, but atomic because newSample reads it without the lock.
    std::atomic<bool> ended_{false};
    // This and failedWhileStarting_ are read and written only under endMutex_.
    bool starting_ = false;
    bool failedWhileStarting_ = false;
    // Set only between start() and stop(). The callbacks do not touch it and no lock guards it, so
    // those two must not run at the same time.
    GstObjectPtr pipeline_;
};

}  // namespace

std::optional<size_t> firstUsableCamera(const std::vector<std::string>& names) {
    // Both sides are lowered, so {"VANTORELLE Camera", "USB Camera"} gives 1. An empty list, or
    // one with only our own cameras, gives nothing.
    const std::string ours = lower(std::string(camera::kProductWord));
    for (size_t i = 0; i < names.size(); ++i)
        if (lower(names[i]).find(ours) == std::string::npos) return i;
    return std::nullopt;
}

std::unique_ptr<CaptureSource> openCaptureSource() {
    {
        std::lock_guard lock(factoryMutex());
        // The factory runs with the mutex held, so it must not call openCaptureSource() or
        // setCaptureSourceFactory() itself.
        if (factoryOverride()) return factoryOverride()();
    }
    if (!initialize()) return nullptr;
    GstObjectPtr monitor(GST_OBJECT(gst_device_monitor_new()));
    gst_device_monitor_add_filter(GST_DEVICE_MONITOR(monitor.get()), "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(GST_DEVICE_MONITOR(monitor.get()));
    std::vector<std::string> names;
    for (GList* item = devices; item; item = item->next) {
        GCharPtr name(gst_device_get_display_name(GST_DEVICE(item->data)));
        // A device without a name still gets an entry, which keeps the indexes of `names` in step
        // with the list.
        names.emplace_back(name ? name.get() : "");
    }
    GstDevice* chosen = nullptr;
    // The chosen device gets a reference of its own before the list drops its references;
    // GstCaptureSource takes that one over.
    if (const auto index = firstUsableCamera(names))
        chosen = GST_DEVICE(gst_object_ref(g_list_nth_data(devices, guint(*index))));
    g_list_free_full(devices, gst_object_unref);
    if (!chosen) return nullptr;
    return std::make_unique<GstCaptureSource>(chosen, std::string());
}

void setCaptureSourceFactory(CaptureSourceFactory factory) {
    std::lock_guard lock(factoryMutex());
    factoryOverride() = std::move(factory);
}

std::unique_ptr<CaptureSource> makeGstCaptureSource(std::string sourceDescription) {
    return std::make_unique<GstCaptureSource>(nullptr, std::move(sourceDescription));
}

// With rows of 5120 pixel bytes (1280 x 4) and a stride of 5376, `size` must be at least 5376 x
// 719 + 5120 = 3870464 bytes, 256 fewer than 720 full strides.
std::optional<CapturedFrame> copyCapturedFrame(const RawVideoFrame& raw, camera::PixelBufferPool& pool) {
    constexpr size_t kRowBytes = camera::kFrameBytesPerRow;
    if (!raw.data || raw.width != camera::kFrameWidth || raw.height != camera::kFrameHeight ||
        raw.pixelFormat != camera::kPixelFormatBGRA || raw.stride < kRowBytes)
        return std::nullopt;
    // The last row needs only its pixels, not the padding after them.
    if (raw.size < raw.stride * size_t(raw.height - 1) + kRowBytes) return std::nullopt;
    auto image = pool.makeBuffer();
    if (!image) return std::nullopt;
    camera::copyRows(image->data(), image->bytesPerRow(), raw.data, raw.stride, kRowBytes, raw.height);
    // GStreamer counts in nanoseconds, so the timescale is a thousand million: 33333333 becomes
    // {33333333, 1000000000}.
    const auto time = [](const std::optional<int64_t>& ns) {
        return ns ? camera::MediaTime{*ns, 1'000'000'000} : kZeroTime;
    };
    return CapturedFrame{std::move(image), time(raw.presentationNs), time(raw.durationNs)};
}

}  // namespace vantorelle
