#pragma once

// The camera extension's side of the camera bus: the objects a virtual camera publishes (a provider with devices,
// each with its streams), the source interfaces through which the extension answers for them, and the service that
// serves them on a UNIX socket to the application and to call apps. Qt-free.
//
//     class MyProviderSource : public ProviderSource { ... };      // and a DeviceSource, StreamSources
//     auto provider = ExtensionProvider::make(providerSource);
//     provider->addDevice(device);                                // its streams added first, source then sink
//     auto service = ExtensionService::start(provider, {.socketPath = cameraBusSocketPath(), ...});
//
// Threads. The service calls the sources on its own I/O thread (property queries, authorization, start, stop,
// connects and disconnects), never two calls at once. Sink consumption completes on the bus's work queue
// (busWorkQueue()), which is also where delayed re-arms belong. send() may be called from any one thread.
//
// Consumers. A source stream counts its consumers: the first one's start is the stream's start (the source's
// startStream()), the last one's stop its stop. A bus client whose connection closes has stopped every stream it
// started; readers outside the bus (a loopback video device) count through startConsumer()/stopConsumer().

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/serial_queue.h"
#include "platform/camera/camera_bus_wire.h"
#include "platform/camera/camera_contract.h"
#include "platform/camera/camera_frames.h"

namespace vantorelle::camera {

using ObjectID = uint32_t;

struct SampleTiming {
    MediaTime duration;
    MediaTime presentation;
    MediaTime decode;
};

// A picture with its format description and timing, as streams carry them.
struct SampleBuffer {
    std::shared_ptr<PixelBuffer> image;
    VideoFormat format;
    SampleTiming timing;
};

// The format description of a buffer; nothing for a buffer without pixels.
std::optional<VideoFormat> makeFormatDescription(const PixelBuffer& buffer);
// A sample buffer over `image`; nothing when there is no image or `format` does not describe it.
std::optional<SampleBuffer> makeSampleBuffer(std::shared_ptr<PixelBuffer> image, const VideoFormat& format,
                                             const SampleTiming& timing);

// The bus's process-wide work queue: consume completions run on it.
SerialQueue& busWorkQueue();

// One program on the bus (or a reader outside it).
class ExtensionClient {
public:
    explicit ExtensionClient(pid_t pid = 0);
    virtual ~ExtensionClient() = default;
    uint64_t clientID() const { return clientID_; }
    pid_t pid() const { return pid_; }

    // `sample` is the oldest frame the client enqueued, or nothing when its queue was empty or the frame was not
    // one we take; `error` is non-zero when the client has no queue into that stream.
    using ConsumeCompletion = std::function<void(std::optional<SampleBuffer> sample, int error)>;
    // Takes the oldest frame from this client's queue into the sink stream `stream`. Completes once, later, on the
    // bus's work queue. The base has no queue and always completes with an error.
    virtual void consumeSampleBuffer(ObjectID stream, ConsumeCompletion completion);

private:
    uint64_t clientID_;
    pid_t pid_;
};

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual bool connectClient(ExtensionClient& client) = 0;
    virtual void disconnectClient(ExtensionClient& client) = 0;
    virtual PropertySet availableProperties() = 0;
    virtual PropertyAnswers providerProperties(const PropertySet& requested) = 0;
    virtual bool setProviderProperties(const PropertyAnswers& values) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual PropertySet availableProperties() = 0;
    virtual PropertyAnswers deviceProperties(const PropertySet& requested) = 0;
    virtual bool setDeviceProperties(const PropertyAnswers& values) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::vector<StreamFormat> formats() = 0;
    virtual PropertySet availableProperties() = 0;
    virtual PropertyAnswers streamProperties(const PropertySet& requested) = 0;
    virtual bool setStreamProperties(const PropertyAnswers& values) = 0;
    virtual bool authorizedToStartStream(const std::shared_ptr<ExtensionClient>& client) = 0;
    virtual bool startStream() = 0;
    virtual bool stopStream() = 0;
};

// Thrown when an object cannot be added (a second copy, another object with the same identifier).
struct ExtensionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ExtensionStream {
public:
    enum class Direction { source, sink };
    enum class ClockType { hostTime };

    static std::shared_ptr<ExtensionStream> make(std::string localizedName, std::string streamID, Direction direction,
                                                 ClockType clockType, std::weak_ptr<StreamSource> source);
    ExtensionStream(const ExtensionStream&) = delete;
    ExtensionStream& operator=(const ExtensionStream&) = delete;

    ObjectID objectID() const { return objectID_; }
    const std::string& localizedName() const { return localizedName_; }
    const std::string& streamID() const { return streamID_; }
    Direction direction() const { return direction_; }
    ClockType clockType() const { return clockType_; }
    std::shared_ptr<StreamSource> source() const { return source_.lock(); }

    // Source streams: hands the frame to every started bus consumer through the frame ring, and to the send
    // observer. Never waits for a consumer.
    void send(const SampleBuffer& sample, uint64_t hostTimeNs);
    // Sink streams: takes the oldest frame `client` enqueued (ExtensionClient::consumeSampleBuffer).
    void consumeSampleBuffer(const std::shared_ptr<ExtensionClient>& client,
                             ExtensionClient::ConsumeCompletion completion);

    // A consumer identified by `key` (a bus connection, a loopback reader) starts or stops the stream. Each start
    // asks the source's authorization; the first consumer's start starts the stream. False when not authorized or
    // when the stream's source is gone or fails to start.
    bool startConsumer(uint64_t key, const std::shared_ptr<ExtensionClient>& client, bool readsFrameRing);
    void stopConsumer(uint64_t key);
    bool hasConsumer(uint64_t key) const;

    // The source stream's frame ring (made on the first bus consumer's start); null before or when it could not
    // be made.
    std::shared_ptr<SharedMemory> frameRing() const;
    // Called with every frame sent, on the sending thread, after the frame ring has it.
    using SendObserver = std::function<void(const SampleBuffer& sample, uint64_t hostTimeNs)>;
    void setSendObserver(SendObserver observer);

private:
    ExtensionStream() = default;
    ObjectID objectID_ = 0;
    std::string localizedName_;
    std::string streamID_;
    Direction direction_ = Direction::source;
    ClockType clockType_ = ClockType::hostTime;
    std::weak_ptr<StreamSource> source_;

    mutable std::mutex consumersMutex_;   // also serializes the source's start and stop
    std::map<uint64_t, bool> consumers_;  // key -> reads the frame ring
    std::atomic<int> ringReaders_{0};

    mutable std::mutex sendMutex_;
    std::unique_ptr<FrameRingWriter> ring_;
    std::shared_ptr<SharedMemory> ringMemory_;
    SendObserver observer_;
};

class ExtensionDevice {
public:
    static std::shared_ptr<ExtensionDevice> make(std::string localizedName, std::string deviceID,
                                                 std::string legacyDeviceID, std::weak_ptr<DeviceSource> source);
    ExtensionDevice(const ExtensionDevice&) = delete;
    ExtensionDevice& operator=(const ExtensionDevice&) = delete;

    ObjectID objectID() const { return objectID_; }
    const std::string& localizedName() const { return localizedName_; }
    const std::string& deviceID() const { return deviceID_; }
    // What clients see as the device's UID.
    const std::string& legacyDeviceID() const { return legacyDeviceID_; }
    std::shared_ptr<DeviceSource> source() const { return source_.lock(); }

    // Streams keep the order they were added in. Throws ExtensionError for a stream already added.
    void addStream(std::shared_ptr<ExtensionStream> stream);
    std::vector<std::shared_ptr<ExtensionStream>> streams() const;

private:
    ExtensionDevice() = default;
    ObjectID objectID_ = 0;
    std::string localizedName_;
    std::string deviceID_;
    std::string legacyDeviceID_;
    std::weak_ptr<DeviceSource> source_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ExtensionStream>> streams_;
};

class ExtensionProvider {
public:
    static std::shared_ptr<ExtensionProvider> make(std::weak_ptr<ProviderSource> source);
    ExtensionProvider(const ExtensionProvider&) = delete;
    ExtensionProvider& operator=(const ExtensionProvider&) = delete;

    ObjectID objectID() const { return objectID_; }
    std::shared_ptr<ProviderSource> source() const { return source_.lock(); }
    // Throws ExtensionError for a device already added or one with the same identifier.
    void addDevice(std::shared_ptr<ExtensionDevice> device);
    std::vector<std::shared_ptr<ExtensionDevice>> devices() const;

private:
    ExtensionProvider() = default;
    ObjectID objectID_ = 0;
    std::weak_ptr<ProviderSource> source_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ExtensionDevice>> devices_;
};

// Serves a provider on the bus socket until it is destroyed.
class ExtensionService {
public:
    struct Options {
        std::filesystem::path socketPath;
        BusIdentity identity{};  // what `hello` answers
        // Called on the I/O thread after a client asked the extension to stop and was answered.
        std::function<void()> onStopRequested{};
        // Peers of any other user are refused as they connect.
        uid_t allowedUid = ::geteuid();
    };

    // Binds the socket (replacing a socket file already there: the caller makes sure no live extension owns it)
    // and starts serving. Throws std::system_error when the socket cannot be made.
    static std::unique_ptr<ExtensionService> start(std::shared_ptr<ExtensionProvider> provider, Options options);
    // Stops serving: every connection closes, which stops the streams its client started.
    ~ExtensionService();
    ExtensionService(const ExtensionService&) = delete;
    ExtensionService& operator=(const ExtensionService&) = delete;

    // The socket file's identity, to tell whether the file at the path is still ours.
    ino_t socketInode() const;

    struct Impl;

private:
    explicit ExtensionService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle::camera
