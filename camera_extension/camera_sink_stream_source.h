#pragma once

// The sink stream: what the application writes. While it runs, a consume loop takes the application's frames one
// after another and hands each to the device source, which keeps the newest; it asks again 5 ms after each answer.
// At most one request or re-arm is ever outstanding, however often the stream and the source stream start.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_extension/camera_device_source.h"
#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

PropertySet sinkAvailableProperties();
// The sink stream's answers to a property query: only what was requested. The underrun count and end of data are
// available but never have a value.
PropertyAnswers sinkStreamPropertyAnswers(const PropertySet& requested);

class CameraSinkStreamSource : public StreamSource, public std::enable_shared_from_this<CameraSinkStreamSource> {
public:
    static std::shared_ptr<CameraSinkStreamSource> create(const std::string& localizedName, const std::string& streamID,
                                                          const StreamFormat& streamFormat,
                                                          std::shared_ptr<ExtensionDevice> device,
                                                          std::weak_ptr<CameraDeviceSource> owner,
                                                          DelayedRunner runLater);

    std::shared_ptr<ExtensionStream> stream() const { return stream_; }
    std::shared_ptr<ExtensionClient> client() const;
    bool consuming() const { return consuming_.load(); }

    std::vector<StreamFormat> formats() override { return {streamFormat_}; }
    PropertySet availableProperties() override { return sinkAvailableProperties(); }
    PropertyAnswers streamProperties(const PropertySet& requested) override;
    bool setStreamProperties(const PropertyAnswers&) override { return true; }
    // The sink belongs to the program that started it until the stream stops (its connection's end stops it): a start
    // by another is refused, so that no second program can put its pictures in front of call apps, and the owner never
    // fills a queue that nobody takes from. The owner's queue is the one consumed.
    bool authorizedToStartStream(const std::shared_ptr<ExtensionClient>& client) override;
    bool startStream() override;
    // Ends the loop after the outstanding request completes; the client stays.
    bool stopStream() override;

    // Asks for the next frame, unless a request or re-arm is already outstanding, or the stream is not consuming, or
    // no client is known.
    void consumeNext();

private:
    CameraSinkStreamSource(StreamFormat streamFormat, std::shared_ptr<ExtensionDevice> device,
                           std::weak_ptr<CameraDeviceSource> owner, DelayedRunner runLater)
        : device_(std::move(device)),
          streamFormat_(streamFormat),
          owner_(std::move(owner)),
          runLater_(std::move(runLater)) {}

    // The re-arm: the outstanding work itself, so it issues the request it stands for or ends the loop.
    void reconsume();
    void request(bool rearm);
    void handleConsumedBuffer(const std::optional<SampleBuffer>& sample, int error);

    std::shared_ptr<ExtensionStream> stream_;
    std::shared_ptr<ExtensionDevice> device_;
    StreamFormat streamFormat_;
    std::weak_ptr<CameraDeviceSource> owner_;
    DelayedRunner runLater_;

    mutable std::mutex mutex_;  // the client, the outstanding mark, and changes of `consuming_`
    std::shared_ptr<ExtensionClient> client_;
    bool outstanding_ = false;
    std::atomic<bool> consuming_{false};
};

}  // namespace vantorelle::camera
