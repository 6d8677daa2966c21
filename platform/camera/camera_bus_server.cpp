/*
 * Serves a tree of one provider, its devices and their streams over a UNIX stream socket, while
 * the frames themselves go through shared memory. One I/O thread polls the listener, a wake
 * descriptor and the connections; bytes pass from readFrom through the message reader and parser
 * to answer, which replies before the next request is taken. Outgoing frames go from send into one
 * ring shared by a stream's readers; incoming ones are taken from a queue per client and stream on
 * busWorkQueue. Consumers are registered under the client's id, so closing a connection stops
 * whatever that client started.
 */
#include "platform/camera/camera_bus_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace vantorelle::camera {

namespace {

// One counter serves the provider, devices and streams, so an id names one object at most, which
// answerProperties relies on when it tries them in turn. It starts at 1 because 0 means "any
// device" in findStream.
std::atomic<ObjectID> nextObjectID{1};
// Consumers are registered under these ids and not under descriptors, because the system gives a
// closed descriptor's number to the next connection.
std::atomic<uint64_t> nextClientID{1};

// Replies are small and go into an empty socket buffer; a client that lets its buffer fill is not reading, and the
// I/O thread never waits for it.
constexpr auto kReplyPatience = std::chrono::milliseconds(0);

}  // namespace

std::optional<VideoFormat> makeFormatDescription(const PixelBuffer& buffer) {
    if (buffer.width() <= 0 || buffer.height() <= 0 || buffer.size() == 0) return std::nullopt;
    return VideoFormat{buffer.pixelFormat(), buffer.width(), buffer.height()};
}

std::optional<SampleBuffer> makeSampleBuffer(std::shared_ptr<PixelBuffer> image, const VideoFormat& format,
                                             const SampleTiming& timing) {
    // A buffer without a valid description compares unequal to any format, so it is refused here
    // as well. A 1280x720 image offered with a 1920x1080 format gives nothing.
    if (!image || makeFormatDescription(*image) != format) return std::nullopt;
    return SampleBuffer{std::move(image), format, timing};
}

SerialQueue& busWorkQueue() {
    // Made on first use and shared by the whole process.
    static SerialQueue queue("durezu.quorvan.vantorelle.camera.bus");
    return queue;
}

ExtensionClient::ExtensionClient(pid_t pid) : clientID_(nextClientID++), pid_(pid) {}

void ExtensionClient::consumeSampleBuffer(ObjectID, ConsumeCompletion completion) {
    // A plain client has no queues, so the answer is ENOENT. It goes through the work queue as in
    // BusClient, so completions run in the same place whichever kind of client was asked.
    busWorkQueue().async([completion = std::move(completion)] { completion(std::nullopt, ENOENT); });
}

// ---- streams, devices, provider ----

std::shared_ptr<ExtensionStream> ExtensionStream::make(std::string localizedName, std::string streamID,
                                                       Direction direction, ClockType clockType,
                                                       std::weak_ptr<StreamSource> source) {
    std::shared_ptr<ExtensionStream> stream(new ExtensionStream);
    stream->objectID_ = nextObjectID++;
    stream->localizedName_ = std::move(localizedName);
    stream->streamID_ = std::move(streamID);
    stream->direction_ = direction;
    stream->clockType_ = clockType;
    stream->source_ = std::move(source);
    return stream;
}

void ExtensionStream::send(const SampleBuffer& sample, uint64_t hostTimeNs) {
    SendObserver observer;
    {
        std::lock_guard lock(sendMutex_);
        // Once made, the ring outlives its readers, so the count decides whether a frame is worth
        // copying. The count is atomic because startConsumer and stopConsumer change it under
        // consumersMutex_, not under the lock held here.
        if (ring_ && ringReaders_.load() > 0 && sample.image) {
            ring_->publish(*sample.image, sample.timing.presentation, sample.timing.duration, hostTimeNs);
        }
        // Copied under the lock and called after it, so an observer may call setSendObserver or
        // send without blocking on sendMutex_. One that is replaced during a send can therefore
        // still get that last frame.
        observer = observer_;
    }
    if (observer) observer(sample, hostTimeNs);
}

void ExtensionStream::consumeSampleBuffer(const std::shared_ptr<ExtensionClient>& client,
                                          ExtensionClient::ConsumeCompletion completion) {
    if (!client) {
        busWorkQueue().async([completion = std::move(completion)] { completion(std::nullopt, ENOENT); });
        return;
    }
    client->consumeSampleBuffer(objectID_, std::move(completion));
}

bool ExtensionStream::startConsumer(uint64_t key, const std::shared_ptr<ExtensionClient>& client, bool readsFrameRing) {
    // Held across the source's startStream and stopStream, so two clients coming and going at once
    // cannot make these calls overlap or arrive in the wrong order. Where both locks are needed,
    // consumersMutex_ is taken first and sendMutex_ second.
    std::lock_guard lock(consumersMutex_);
    auto source = source_.lock();
    // Asked before the check for a repeated start, so a client that already runs is refused too if
    // the source no longer allows it; its earlier registration stays.
    if (!source || !source->authorizedToStartStream(client)) return false;
    // A repeated start changes no count and does not start the source again, so a single stop
    // undoes any number of starts by the same client.
    if (consumers_.count(key)) return true;
    if (readsFrameRing) {
        std::lock_guard sendLock(sendMutex_);
        // Made for the first client that reads frames and then kept, so later readers map the same
        // memory. It comes before the source is started: if the memory cannot be had, there is
        // nothing to undo.
        if (!ring_) {
            ringMemory_ = SharedMemory::create("vantorelle-camera-frames", FrameRingLayout::kBytes,
                                               SharedMemory::Peers::readOnly);
            if (!ringMemory_) return false;
            ring_ = std::make_unique<FrameRingWriter>(ringMemory_);
        }
    }
    // Only the first consumer starts the source. If the source declines, no consumer is registered
    // and the next attempt asks again.
    if (consumers_.empty() && !source->startStream()) return false;
    consumers_[key] = readsFrameRing;
    // Raised last: frames sent while the first reader's start is still under way find a count of 0
    // and are not put into the ring.
    if (readsFrameRing) ++ringReaders_;
    return true;
}

void ExtensionStream::stopConsumer(uint64_t key) {
    std::lock_guard lock(consumersMutex_);
    auto found = consumers_.find(key);
    // A key that is not registered is ignored. This is needed because a connection's list of
    // started streams keeps those the client has already stopped, and closing the connection stops
    // them all again.
    if (found == consumers_.end()) return;
    if (found->second) --ringReaders_;
    consumers_.erase(found);
    // With clients A and B registered, A's stop leaves the source running and B's ends it. A
    // source that no longer exists has nothing to stop.
    if (consumers_.empty()) {
        if (auto source = source_.lock()) source->stopStream();
    }
}

bool ExtensionStream::hasConsumer(uint64_t key) const {
    std::lock_guard lock(consumersMutex_);
    return consumers_.count(key) > 0;
}

std::shared_ptr<SharedMemory> ExtensionStream::frameRing() const {
    std::lock_guard lock(sendMutex_);
    // Null until the first client that reads frames has started.
    return ringMemory_;
}

void ExtensionStream::setSendObserver(SendObserver observer) {
    std::lock_guard lock(sendMutex_);
    observer_ = std::move(observer);
}

std::shared_ptr<ExtensionDevice> ExtensionDevice::make(std::string localizedName, std::string deviceID,
                                                       std::string legacyDeviceID, std::weak_ptr<DeviceSource> source) {
    std::shared_ptr<ExtensionDevice> device(new ExtensionDevice);
    device->objectID_ = nextObjectID++;
    device->localizedName_ = std::move(localizedName);
    device->deviceID_ = std::move(deviceID);
    device->legacyDeviceID_ = std::move(legacyDeviceID);
    device->source_ = std::move(source);
    return device;
}

void ExtensionDevice::addStream(std::shared_ptr<ExtensionStream> stream) {
    if (!stream) throw ExtensionError("no stream");
    // The check for duplicates and the insertion share one lock, so two threads cannot both add
    // the same id.
    std::lock_guard lock(mutex_);
    for (const auto& existing : streams_) {
        if (existing == stream || existing->streamID() == stream->streamID())
            throw ExtensionError("the stream " + stream->streamID() + " was already added");
    }
    // The order of adding is kept and reaches the clients through the deviceStreams request. They
    // pick streams by position, the first as the source and the second as the sink, so adding them
    // in another order breaks both.
    streams_.push_back(std::move(stream));
}

std::vector<std::shared_ptr<ExtensionStream>> ExtensionDevice::streams() const {
    std::lock_guard lock(mutex_);
    // A copy, so callers walk the list without the lock while streams may still be added.
    return streams_;
}

std::shared_ptr<ExtensionProvider> ExtensionProvider::make(std::weak_ptr<ProviderSource> source) {
    std::shared_ptr<ExtensionProvider> provider(new ExtensionProvider);
    provider->objectID_ = nextObjectID++;
    provider->source_ = std::move(source);
    return provider;
}

void ExtensionProvider::addDevice(std::shared_ptr<ExtensionDevice> device) {
    if (!device) throw ExtensionError("no device");
    std::lock_guard lock(mutex_);
    for (const auto& existing : devices_) {
        // The comparison uses deviceID(), not the legacy id that clients get for the deviceUID
        // request.
        if (existing == device || existing->deviceID() == device->deviceID())
            throw ExtensionError("the device " + device->deviceID() + " was already added");
    }
    devices_.push_back(std::move(device));
}

std::vector<std::shared_ptr<ExtensionDevice>> ExtensionProvider::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// ---- the service ----

namespace {

// A program connected to the bus: its sink queues live as long as it does (a sink source may keep it as its
// client after the connection closed; its queue then stays empty).
class BusClient : public ExtensionClient, public std::enable_shared_from_this<BusClient> {
public:
    explicit BusClient(pid_t pid) : ExtensionClient(pid), pool_(kFrameWidth, kFrameHeight, kPixelFormatBGRA) {}

    // The client's queue into `stream`, made on first request.
    std::shared_ptr<SinkQueueReader> sinkQueue(ObjectID stream) {
        // The I/O thread makes queues here while the work queue looks them up in
        // consumeSampleBuffer; the mutex guards the map between the two.
        std::lock_guard lock(mutex_);
        auto& queue = queues_[stream];
        if (!queue) {
            auto memory = SharedMemory::create("vantorelle-camera-sink", SinkQueueLayout::kBytes);
            if (!memory) {
                // The lookup above has already put in a null entry; taking it out keeps the map to
                // queues that exist.
                queues_.erase(stream);
                return nullptr;
            }
            queue = std::make_shared<SinkQueueReader>(std::move(memory));
        }
        // Asking again for the same stream gives the same queue and memory, not a second one.
        return queue;
    }

    void consumeSampleBuffer(ObjectID stream, ConsumeCompletion completion) override {
        // The captured reference keeps the client, its queues and its pool alive until this job
        // has run, even if the connection closes first.
        busWorkQueue().async([self = shared_from_this(), stream, completion = std::move(completion)] {
            std::shared_ptr<SinkQueueReader> queue;
            {
                // Held for the lookup only. The copied pointer keeps the queue alive, so taking a
                // frame does not hold up the I/O thread.
                std::lock_guard lock(self->mutex_);
                auto found = self->queues_.find(stream);
                if (found != self->queues_.end()) queue = found->second;
            }
            // ENOENT says that this client never asked for a queue into the stream. A queue that
            // yields no frame gives status 0 without a sample instead, so the caller can tell
            // "nothing now" from "no queue".
            if (!queue) return completion(std::nullopt, ENOENT);
            std::shared_ptr<PixelBuffer> image;
            // Only the work queue takes from a queue, so each reader has one thread.
            if (queue->takeOldest(self->pool_, image) != SinkQueueReader::Take::taken)
                return completion(std::nullopt, 0);
            auto format = makeFormatDescription(*image);
            completion(makeSampleBuffer(std::move(image), *format, {}), 0);
        });
    }

private:
    std::mutex mutex_;
    std::map<ObjectID, std::shared_ptr<SinkQueueReader>> queues_;
    PixelBufferPool pool_;
};

// What the service keeps for one program. The streams are held weakly, so a connection does not
// keep alive a stream that has otherwise gone.
struct Connection {
    UniqueFd fd;
    MessageReader reader;
    std::shared_ptr<BusClient> client;
    std::vector<std::weak_ptr<ExtensionStream>> started;
};

}  // namespace

struct ExtensionService::Impl {
    std::shared_ptr<ExtensionProvider> provider;
    Options options;
    UniqueFd listener;
    // Written once, by the destructor, to get the I/O thread out of its poll.
    UniqueFd wake;
    ino_t inode = 0;
    // Keyed by descriptor. Only the I/O thread touches it while that thread runs, and the
    // destructor only after joining it, so it needs no lock.
    std::map<int, std::unique_ptr<Connection>> connections;
    std::thread thread;

    void run();
    void accept();
    // False when the connection must close.
    bool readFrom(Connection& connection);
    bool answer(Connection& connection, const BusRequest& request);
    // The property operations on whichever object the request names; false when there is no such object.
    bool answerProperties(const BusRequest& request, BusReply& reply) const;
    void close(int fd);

    std::shared_ptr<ExtensionDevice> findDevice(ObjectID id) const;
    std::shared_ptr<ExtensionStream> findStream(ObjectID id, ObjectID device = 0) const;
};

std::shared_ptr<ExtensionDevice> ExtensionService::Impl::findDevice(ObjectID id) const {
    for (auto& device : provider->devices())
        if (device->objectID() == id) return device;
    return nullptr;
}

std::shared_ptr<ExtensionStream> ExtensionService::Impl::findStream(ObjectID id, ObjectID device) const {
    for (auto& d : provider->devices()) {
        // A device id of 0 accepts any device. Otherwise the stream must belong to the device
        // named: stream 3 of device 2, asked for with device 5, is not found.
        if (device && d->objectID() != device) continue;
        for (auto& stream : d->streams())
            if (stream->objectID() == id) return stream;
    }
    return nullptr;
}

namespace {

// The three kinds of source share availableProperties but name their get and set methods
// differently, so those two come in as member pointers. The last branch takes whatever operation
// is left as a set; answer sends only the three property operations this way.
template <class Source, class Answers, class Set>
void callProperties(Source& source, const BusRequest& request, BusReply& reply, Answers answers, Set set) {
    if (request.op == BusOp::availableProperties) {
        const PropertySet available = source.availableProperties();
        reply.keys.assign(available.begin(), available.end());
    } else if (request.op == BusOp::properties) {
        reply.values = (source.*answers)(PropertySet(request.keys.begin(), request.keys.end()));
    } else if (!(source.*set)(request.values)) {
        // A set that is refused is still an answer: answerProperties returns true for it, so
        // answer leaves EINVAL in place and does not report a missing object.
        reply.ok = false;
        reply.status = EINVAL;
    }
}

}  // namespace

bool ExtensionService::Impl::answerProperties(const BusRequest& request, BusReply& reply) const {
    if (request.object == provider->objectID()) {
        auto source = provider->source();
        // Sources are held weakly. An object whose source has gone gives false here and is
        // reported to the client as if it did not exist.
        if (source)
            callProperties(*source, request, reply, &ProviderSource::providerProperties,
                           &ProviderSource::setProviderProperties);
        return bool(source);
    }
    if (auto device = findDevice(request.object)) {
        auto source = device->source();
        if (source)
            callProperties(*source, request, reply, &DeviceSource::deviceProperties,
                           &DeviceSource::setDeviceProperties);
        return bool(source);
    }
    if (auto stream = findStream(request.object)) {
        auto source = stream->source();
        if (source)
            callProperties(*source, request, reply, &StreamSource::streamProperties,
                           &StreamSource::setStreamProperties);
        return bool(source);
    }
    return false;
}

std::unique_ptr<ExtensionService> ExtensionService::start(std::shared_ptr<ExtensionProvider> provider,
                                                          Options options) {
    auto impl = std::make_unique<Impl>();
    impl->provider = std::move(provider);
    impl->options = std::move(options);
    const std::string path = impl->options.socketPath.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Checked before anything at the path is touched; the terminating zero must fit as well.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "camera bus socket path " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as something other than a socket
    // and is refused, even when it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a socket is ever replaced: whatever else sits at the path is not ours to delete.
        if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "not a socket: " + path);
        ::unlink(path.c_str());
    }
    impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->listener) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + path);
    ::chmod(path.c_str(), 0600);
    // Until listen, a connect to the bound path is refused, so the chmod above comes before the
    // first client can get in.
    if (::listen(impl->listener.get(), 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    // Remembered so that the destructor can tell this socket file from one bound later at the same
    // path.
    if (::stat(path.c_str(), &st) == 0) impl->inode = st.st_ino;
    impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    Impl* raw = impl.get();
    // Started last, when the descriptors it polls exist: every failure above throws with no thread
    // to stop. The raw pointer stays good because moving the unique_ptr does not move the Impl,
    // and the destructor joins the thread before the Impl goes.
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ExtensionService>(new ExtensionService(std::move(impl)));
}

ExtensionService::ExtensionService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExtensionService::~ExtensionService() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wake.get(), &one, sizeof one);
    // After the join the connections belong to this thread, which closes them one by one so that
    // each client's streams stop and the source hears of it. The service must not be destroyed on
    // its own I/O thread, for example inside onStopRequested, since a thread cannot join itself.
    if (impl_->thread.joinable()) impl_->thread.join();
    while (!impl_->connections.empty()) impl_->close(impl_->connections.begin()->first);
    // The file goes only while it is still ours: a successor may already have bound its own at the path.
    struct stat st {};
    if (::stat(impl_->options.socketPath.c_str(), &st) == 0 && st.st_ino == impl_->inode)
        ::unlink(impl_->options.socketPath.c_str());
}

ino_t ExtensionService::socketInode() const {
    return impl_->inode;
}

void ExtensionService::Impl::run() {
    std::vector<pollfd> polled;
    for (;;) {
        // Built anew each round because accepting and closing change the set. Index 0 is the wake
        // descriptor, 1 the listener, and connections follow from 2.
        polled.clear();
        polled.push_back({wake.get(), POLLIN, 0});
        polled.push_back({listener.get(), POLLIN, 0});
        for (const auto& [fd, connection] : connections) polled.push_back({fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so a shutdown goes ahead of waiting clients and requests.
        if (polled[0].revents) return;
        // Connections added here are not in this round's list; the next poll picks them up.
        if (polled[1].revents & POLLIN) accept();
        for (size_t i = 2; i < polled.size(); ++i) {
            // Hang-ups and errors are reported without being asked for and count too: the read
            // that follows finds the end and has the connection closed.
            if (!polled[i].revents) continue;
            auto found = connections.find(polled[i].fd);
            if (found == connections.end()) continue;
            if (!readFrom(*found->second)) close(polled[i].fd);
        }
    }
}

void ExtensionService::Impl::accept() {
    // Takes every waiting connection, until the non-blocking listener has no more and accept4
    // fails.
    for (;;) {
        UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // Out of descriptors the pending connection stays, and poll would report it again at once.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        const auto credentials = peerCredentials(fd.get());
        if (!credentials || credentials->uid != options.allowedUid) {
            continue;  // another user's program: closed before it can ask anything
        }
        auto connection = std::make_unique<Connection>();
        connection->client = std::make_shared<BusClient>(credentials->pid);
        // The source hears of a client before its first request can be read. The matching
        // disconnectClient comes in close.
        if (auto source = provider->source()) source->connectClient(*connection->client);
        connection->fd = std::move(fd);
        // Read before the move below, which leaves the pointer null.
        const int key = connection->fd.get();
        connections[key] = std::move(connection);
    }
}

bool ExtensionService::Impl::readFrom(Connection& connection) {
    char bytes[4096];
    for (;;) {
        const ReceivedChunk chunk = receiveChunk(connection.fd.get(), bytes, sizeof bytes);
        // Zero bytes mean that the client closed its end.
        if (chunk.bytes == 0) return false;
        // EAGAIN means everything sent so far has been read. After EINTR the connection is kept as
        // well, and poll reports any waiting bytes again.
        if (chunk.bytes < 0) return errno == EAGAIN || errno == EINTR;
        // Clients never hand us descriptors; one that does is not speaking our protocol (what came closes itself).
        if (!chunk.fds.empty() || chunk.truncated) return false;
        // A chunk may end in the middle of a message or hold several. With one and a half in it,
        // the loop below answers the first and the half waits in the connection's reader for more
        // bytes.
        connection.reader.append(bytes, size_t(chunk.bytes));
        std::string body;
        for (;;) {
            const auto result = connection.reader.next(body);
            if (result == MessageReader::Result::incomplete) break;
            if (result == MessageReader::Result::bad) return false;
            const auto request = parseRequest(body);
            // A request that cannot be parsed gets no error reply; the connection closes, and so
            // it does when a reply cannot be sent.
            if (!request || !answer(connection, *request)) return false;
        }
    }
}

bool ExtensionService::Impl::answer(Connection& connection, const BusRequest& request) {
    BusReply reply;
    // Borrowed, not owned: the client's queue or the stream's ring keeps the descriptor open while
    // it is sent. -1 sends none.
    int attached = -1;
    const uint64_t key = connection.client->clientID();
    auto fail = [&](int32_t status) {
        reply.ok = false;
        reply.status = status;
    };
    reply.ok = true;
    switch (request.op) {
        // Both operations answer with the identity, because a client that asks for a stop needs
        // the process id in order to wait for the end.
        case BusOp::hello:
        case BusOp::stopExtension:
            reply.identity = options.identity;
            reply.ids = {provider->objectID()};
            break;
        case BusOp::devices:
            for (const auto& device : provider->devices()) reply.ids.push_back(device->objectID());
            break;
        case BusOp::deviceUID:
            // The legacy id is what clients see as the UID, and findVirtualCamera compares it with
            // kDeviceUID; deviceID() is not sent here.
            if (auto device = findDevice(request.object))
                reply.text = device->legacyDeviceID();
            else
                fail(kBusNoSuchObject);
            break;
        case BusOp::deviceStreams:
            if (auto device = findDevice(request.object)) {
                for (const auto& stream : device->streams()) reply.ids.push_back(stream->objectID());
            } else {
                fail(kBusNoSuchObject);
            }
            break;
        case BusOp::availableProperties:
        case BusOp::properties:
        case BusOp::setProperties:
            if (!answerProperties(request, reply)) fail(kBusNoSuchObject);
            break;
        case BusOp::formats:
            if (auto stream = findStream(request.object); stream && stream->source())
                reply.formats = stream->source()->formats();
            else
                fail(kBusNoSuchObject);
            break;
        case BusOp::copySinkQueue: {
            auto stream = findStream(request.object);
            // Only sinks have queues into them; asking for one on a source stream is answered as
            // if there were no such stream.
            if (!stream || stream->direction() != ExtensionStream::Direction::sink) {
                fail(kBusNoSuchObject);
            } else if (auto queue = connection.client->sinkQueue(stream->objectID())) {
                attached = queue->memory().fd();
            } else {
                fail(kBusNoMemory);
            }
            break;
        }
        case BusOp::startStream: {
            auto stream = findStream(request.object, request.device);
            if (!stream) {
                fail(kBusNoSuchObject);
                break;
            }
            // The direction decides the transport: a client that starts a source reads the ring
            // and gets its descriptor, while one that starts a sink writes through the queue it
            // copied and gets none.
            const bool source = stream->direction() == ExtensionStream::Direction::source;
            // One status covers each way a start can fail: a source that refuses, has gone or does
            // not start, and a ring that cannot be made.
            if (!stream->startConsumer(key, connection.client, source)) {
                fail(kBusNotAuthorized);
                break;
            }
            // Listed once however often it is started, so the list does not grow with repeated
            // starts.
            if (std::find_if(connection.started.begin(), connection.started.end(),
                             [&](const auto& weak) { return weak.lock() == stream; }) == connection.started.end())
                connection.started.push_back(stream);
            if (source) {
                // A repeated start gets the descriptor again, so a client that let go of its
                // mapping can map the ring anew.
                if (auto ring = stream->frameRing()) attached = ring->fd();
            }
            break;
        }
        case BusOp::stopStream:
            if (auto stream = findStream(request.object, request.device))
                stream->stopConsumer(key);
            else
                fail(kBusNoSuchObject);
            break;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplyPatience;
    if (!sendMessage(connection.fd.get(), encodeReply(reply), attached, deadline)) return false;
    // Called only after the reply has gone out: the callback may lead to the end of the process,
    // and the client needs the identity first. It runs on the I/O thread.
    if (request.op == BusOp::stopExtension && options.onStopRequested) options.onStopRequested();
    return true;
}

void ExtensionService::Impl::close(int fd) {
    auto found = connections.find(fd);
    if (found == connections.end()) return;
    // Moved out before the entry is erased, so the client and its descriptor last until the end of
    // this function, through the calls to the streams and the source.
    std::unique_ptr<Connection> connection = std::move(found->second);
    connections.erase(found);
    // A program whose connection closed has stopped everything it started.
    for (const auto& weak : connection->started)
        if (auto stream = weak.lock()) stream->stopConsumer(connection->client->clientID());
    // Comes after the streams have stopped, so the source is told that a client has gone only when
    // nothing is registered for it any more.
    if (auto source = provider->source()) source->disconnectClient(*connection->client);
}

}  // namespace vantorelle::camera
