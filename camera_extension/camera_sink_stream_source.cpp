/*
 * Takes the application's frames from the sink stream in a loop of request, answer, 5 ms delay and
 * next request, and hands each picture to the device source. `outstanding_` stays set through the
 * whole cycle, delay included, so a start from either stream joins the running loop. Stopping only
 * lowers `consuming_`; the loop ends itself at its next answer or re-arm and clears the mark
 * there.
 */
#include "camera_extension/camera_sink_stream_source.h"

namespace vantorelle::camera {

namespace {

constexpr auto kRearmDelay = std::chrono::milliseconds(5);

}  // namespace

PropertySet sinkAvailableProperties() {
    return {
        std::string(kPropertyStreamActiveFormatIndex),       std::string(kPropertyStreamFrameDuration),
        std::string(kPropertyStreamSinkBufferQueueSize),     std::string(kPropertyStreamSinkBuffersRequiredForStartup),
        std::string(kPropertyStreamSinkBufferUnderrunCount), std::string(kPropertyStreamSinkEndOfData)};
}

PropertyAnswers sinkStreamPropertyAnswers(const PropertySet& requested) {
    PropertyAnswers answers;
    if (requested.count(kPropertyStreamActiveFormatIndex))
        answers[std::string(kPropertyStreamActiveFormatIndex)] = int64_t(kActiveFormatIndex);
    if (requested.count(kPropertyStreamFrameDuration))
        answers[std::string(kPropertyStreamFrameDuration)] = kFrameDuration;
    if (requested.count(kPropertyStreamSinkBufferQueueSize))
        answers[std::string(kPropertyStreamSinkBufferQueueSize)] = int64_t(kSinkQueueSize);
    if (requested.count(kPropertyStreamSinkBuffersRequiredForStartup))
        answers[std::string(kPropertyStreamSinkBuffersRequiredForStartup)] = int64_t(kSinkBuffersRequiredForStartup);
    return answers;
}

std::shared_ptr<CameraSinkStreamSource> CameraSinkStreamSource::create(
    const std::string& localizedName, const std::string& streamID, const StreamFormat& streamFormat,
    std::shared_ptr<ExtensionDevice> device, std::weak_ptr<CameraDeviceSource> owner, DelayedRunner runLater) {
    std::shared_ptr<CameraSinkStreamSource> source(
        new CameraSinkStreamSource(streamFormat, std::move(device), std::move(owner), std::move(runLater)));
    source->stream_ = ExtensionStream::make(localizedName, streamID, ExtensionStream::Direction::sink,
                                            ExtensionStream::ClockType::hostTime, source);
    return source;
}

std::shared_ptr<ExtensionClient> CameraSinkStreamSource::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

PropertyAnswers CameraSinkStreamSource::streamProperties(const PropertySet& requested) {
    return sinkStreamPropertyAnswers(requested);
}

bool CameraSinkStreamSource::authorizedToStartStream(const std::shared_ptr<ExtensionClient>& client) {
    std::lock_guard lock(mutex_);
    // Refuses only while the sink is consuming, and only a client with another ID: the same
    // program may start again, and after a stop a different one may take over.
    if (consuming_ && client_ && client && client_->clientID() != client->clientID()) return false;
    client_ = client;
    return true;
}

bool CameraSinkStreamSource::startStream() {
    {
        std::lock_guard lock(mutex_);
        consuming_ = true;
    }
    // Called after the lock is released, because request() takes the same non-recursive mutex.
    consumeNext();
    return true;
}

bool CameraSinkStreamSource::stopStream() {
    std::lock_guard lock(mutex_);
    // `outstanding_` is left alone: a request may still be pending, and clearing the mark here
    // would let a quick restart begin a second loop beside it.
    consuming_ = false;
    return true;
}

void CameraSinkStreamSource::consumeNext() {
    request(/*rearm=*/false);
}

void CameraSinkStreamSource::reconsume() {
    request(/*rearm=*/true);
}

void CameraSinkStreamSource::request(bool rearm) {
    std::shared_ptr<ExtensionClient> client;
    {
        std::lock_guard lock(mutex_);
        // Another request or re-arm is on its way: a second would start a second loop beside it, and every source
        // start would add one more, each polling every 5 ms for as long as the process runs.
        if (!rearm && outstanding_) return;
        if (!consuming_ || !client_) {
            // A re-arm that finds nothing to do must clear the mark it stands for, or each later
            // consumeNext() would return at the check above and the loop could not start again.
            if (rearm) outstanding_ = false;
            return;
        }
        outstanding_ = true;
        client = client_;
    }
    // The pending request holds only a weak reference, so it does not keep this object alive. The
    // call is made outside the lock, since the answer takes the mutex too.
    std::weak_ptr<CameraSinkStreamSource> weak = weak_from_this();
    stream_->consumeSampleBuffer(client, [weak](std::optional<SampleBuffer> sample, int error) {
        if (auto self = weak.lock()) self->handleConsumedBuffer(sample, error);
    });
}

void CameraSinkStreamSource::handleConsumedBuffer(const std::optional<SampleBuffer>& sample, int error) {
    // An error or an answer without a picture delivers nothing, yet goes on to the re-arm below,
    // so one failure does not end the loop.
    if (sample && !error && sample->image) {
        if (auto owner = owner_.lock()) owner->setAppFrame(sample->image);
    }
    {
        // Decided under the lock that start and stop take: a start racing with this either sees the loop still
        // outstanding (and this re-arms), or finds it ended and begins a new one.
        std::lock_guard lock(mutex_);
        if (!consuming_) {
            outstanding_ = false;
            return;
        }
    }
    runLater_(kRearmDelay, [self = shared_from_this()] { self->reconsume(); });
}

}  // namespace vantorelle::camera
