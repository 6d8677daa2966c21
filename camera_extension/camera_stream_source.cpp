/*
 * Serves the stream that call apps read, tying the in-use marker file and the device's frame timer
 * to its start and stop. A start writes the marker and then reaches the device source through
 * `device_` to start the timer; a stop undoes both in the same order. The marker's result is not
 * reported, so a failure there does not keep the stream from starting.
 */
#include "camera_extension/camera_stream_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "camera_extension/camera_device_source.h"

namespace vantorelle::camera {

void setClientActive(bool active) {
    const std::filesystem::path marker = clientActiveMarkerPath();
    if (!active) {
        ::unlink(marker.c_str());
        return;
    }
    // Never through a link, and never waiting on whatever else sits there (a FIFO would hold the bus's thread until
    // someone read it): the marker is a plain file of our own, and anything else in its place is replaced.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(marker.c_str(), kFlags, 0600));
    struct stat st {};
    // Checks the descriptor rather than the path, so the answer is about the file that was really
    // opened.
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    // Reached when the open failed (a symbolic link, for instance) or gave something other than a
    // plain file. O_EXCL makes the second open succeed only if it creates the file itself; if the
    // unlink fails, no marker is written.
    if (!fd && ::unlink(marker.c_str()) == 0) fd.reset(::open(marker.c_str(), kFlags | O_EXCL, 0600));
    if (!fd) return;
    ::fchmod(fd.get(), 0600);  // an older file keeps its mode through O_TRUNC
    const unsigned char byte = kClientActiveMarkerByte;
    [[maybe_unused]] ssize_t written = ::write(fd.get(), &byte, 1);
}

PropertyAnswers sourceStreamPropertyAnswers(const PropertySet& requested) {
    PropertyAnswers answers;
    if (requested.count(kPropertyStreamActiveFormatIndex))
        answers[std::string(kPropertyStreamActiveFormatIndex)] = int64_t(kActiveFormatIndex);
    if (requested.count(kPropertyStreamFrameDuration))
        answers[std::string(kPropertyStreamFrameDuration)] = kFrameDuration;
    return answers;
}

std::shared_ptr<CameraStreamSource> CameraStreamSource::create(const std::string& localizedName,
                                                               const std::string& streamID,
                                                               const StreamFormat& streamFormat,
                                                               std::shared_ptr<ExtensionDevice> device) {
    std::shared_ptr<CameraStreamSource> source(new CameraStreamSource(streamFormat, std::move(device)));
    source->stream_ = ExtensionStream::make(localizedName, streamID, ExtensionStream::Direction::source,
                                            ExtensionStream::ClockType::hostTime, source);
    return source;
}

PropertySet CameraStreamSource::availableProperties() {
    return {std::string(kPropertyStreamActiveFormatIndex), std::string(kPropertyStreamFrameDuration)};
}

PropertyAnswers CameraStreamSource::streamProperties(const PropertySet& requested) {
    return sourceStreamPropertyAnswers(requested);
}

bool CameraStreamSource::startStream() {
    setClientActive(true);
    // The device knows its source only by the general type, hence the cast. With a source of
    // another class the stream still starts, but no timer runs.
    if (auto* camera = dynamic_cast<CameraDeviceSource*>(device_->source().get())) camera->startStreaming();
    return true;
}

bool CameraStreamSource::stopStream() {
    setClientActive(false);
    if (auto* camera = dynamic_cast<CameraDeviceSource*>(device_->source().get())) camera->cancelTimer();
    return true;
}

}  // namespace vantorelle::camera
