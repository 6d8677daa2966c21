#pragma once

// The source stream: what call apps read. Its start writes the in-use marker and starts the device's frame timer;
// its stop removes the marker and stops the timer.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

// Writes (one byte 0x01, mode 0600, never through a symbolic link) or removes the in-use marker. Failures are
// ignored: the marker is a hint to the application, not a condition of streaming.
void setClientActive(bool active);

// The source stream's answers to a property query: only what was requested.
PropertyAnswers sourceStreamPropertyAnswers(const PropertySet& requested);

class CameraStreamSource : public StreamSource {
public:
    static std::shared_ptr<CameraStreamSource> create(const std::string& localizedName, const std::string& streamID,
                                                      const StreamFormat& streamFormat,
                                                      std::shared_ptr<ExtensionDevice> device);

    std::shared_ptr<ExtensionStream> stream() const { return stream_; }
    int activeFormatIndex() const { return activeFormatIndex_; }

    std::vector<StreamFormat> formats() override { return {streamFormat_}; }
    PropertySet availableProperties() override;
    PropertyAnswers streamProperties(const PropertySet& requested) override;
    bool setStreamProperties(const PropertyAnswers&) override { return true; }
    bool authorizedToStartStream(const std::shared_ptr<ExtensionClient>&) override { return true; }
    bool startStream() override;
    bool stopStream() override;

private:
    CameraStreamSource(StreamFormat streamFormat, std::shared_ptr<ExtensionDevice> device)
        : device_(std::move(device)), streamFormat_(streamFormat) {}

    std::shared_ptr<ExtensionStream> stream_;
    std::shared_ptr<ExtensionDevice> device_;
    StreamFormat streamFormat_;
    int activeFormatIndex_ = kActiveFormatIndex;
};

}  // namespace vantorelle::camera
