/*
 * Turns typed camera calls into one request and one reply over a UNIX stream socket, and keeps a
 * connection between calls. CameraBusClient::call picks or replaces the connection, then
 * BusConnection::call does the exchange under that connection's own lock; the wrappers choose the
 * request's fields and turn a missing or refused reply into an empty result. A copied sink queue
 * holds the connection it came through, so it reports on that one even after the client has moved
 * to another. CameraSourceReader uses the same client in a fixed order: find the camera, start its
 * first stream, map the memory that came with the reply, then read.
 */
#include "platform/camera/camera_bus_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace vantorelle::camera {

// Once fd_ is dropped it is never reopened: a closed connection stays closed, and CameraBusClient
// makes a new object in its place.
class BusConnection {
public:
    explicit BusConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    // One request at a time per connection: a reply belongs to the request before it.
    std::optional<BusReply> call(const BusRequest& request, UniqueFd* fd) {
        std::lock_guard lock(mutex_);
        if (!fd_) return std::nullopt;
        // Taken after the lock, and shared by the send and the receive: a caller that waited for
        // another exchange still has the full timeout for its own.
        const auto deadline = std::chrono::steady_clock::now() + kBusCallTimeout;
        std::string body;
        std::vector<UniqueFd> fds;
        std::optional<BusReply> reply;
        if (sendMessage(fd_.get(), encodeRequest(request), -1, deadline) &&
            receiveMessage(fd_.get(), reader_, body, fds, deadline)) {
            reply = parseReply(body);
        }
        // A late or garbled reply leaves the stream out of step with our requests: this connection is done.
        if (!reply || fds.size() > 1 || (!fd && !fds.empty())) {
            fd_.reset();
            return std::nullopt;
        }
        // A reply without a descriptor still counts as a reply and leaves *fd as it was, so a
        // caller that needs one must check what it got.
        if (fd && !fds.empty()) *fd = std::move(fds.front());
        return reply;
    }

    bool open() {
        std::lock_guard lock(mutex_);
        if (!fd_) return false;
        char byte;
        // The peek takes nothing from the stream and does not wait. The lock matters here: during
        // an exchange the reply's own bytes would look like unasked ones and close a healthy
        // connection.
        const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Nothing is ever sent to us unasked, so readable bytes or an end of stream both mean the connection is over.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0) {
            fd_.reset();
            return false;
        }
        return true;
    }

private:
    std::mutex mutex_;
    UniqueFd fd_;
    MessageReader reader_;
};

namespace {

std::shared_ptr<BusConnection> connectTo(const std::filesystem::path& socket) {
    const std::string path = socket.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: where sun_path has 108 bytes, 107 characters
    // are the most that pass.
    if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: an extension that stopped accepting fills its backlog, and a blocking connect would then wait
    // for ever. On a UNIX socket the connect completes at once or fails.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    // Frames go only to an extension of this same user, never to whoever managed to bind the path.
    const auto peer = peerCredentials(fd.get());
    if (!peer || peer->uid != ::geteuid()) return nullptr;
    return std::make_shared<BusConnection>(std::move(fd));
}

}  // namespace

bool processEnded(int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program's name stands in parentheses and may hold spaces or a ')' itself, so the last
    // ')' is the one to count from. In "12 (a) b) Z 1" the state is two characters after it: Z, a
    // zombie. A line without this shape counts as still running.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

CameraSinkQueue::CameraSinkQueue(std::shared_ptr<SharedMemory> memory, std::shared_ptr<BusConnection> connection)
    : writer_(std::move(memory)), connection_(std::move(connection)) {}

bool CameraSinkQueue::connected() const {
    return connection_->open();
}

CameraBusClient::CameraBusClient(std::filesystem::path socket) : socket_(std::move(socket)) {}

CameraBusClient::~CameraBusClient() = default;

std::optional<BusReply> CameraBusClient::call(const BusRequest& request, UniqueFd* fd,
                                              std::shared_ptr<BusConnection>* used) {
    std::shared_ptr<BusConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // Probing first replaces a connection that ended while idle, so the caller does not lose a
        // request to it. A failed connect leaves null here, and the next call tries again.
        if (!connection_ || !connection_->open()) connection_ = connectTo(socket_);
        connection = connection_;
    }
    if (!connection) return std::nullopt;
    if (used) *used = connection;
    // The local reference keeps the connection alive through the exchange even if another thread
    // replaces connection_ meanwhile.
    return connection->call(request, fd);
}

bool CameraBusClient::connected() {
    std::lock_guard lock(mutex_);
    return connection_ && connection_->open();
}

std::optional<BusIdentity> CameraBusClient::identity() {
    auto reply = call({.op = BusOp::hello});
    if (!reply || !reply->ok) return std::nullopt;
    return reply->identity;
}

ObjectID CameraBusClient::providerID() {
    auto reply = call({.op = BusOp::hello});
    // The service numbers its objects from 1, so 0 can stand for "no provider".
    return reply && reply->ok && reply->ids.size() == 1 ? reply->ids.front() : 0;
}

std::vector<ObjectID> CameraBusClient::devices() {
    auto reply = call({.op = BusOp::devices});
    return reply && reply->ok ? reply->ids : std::vector<ObjectID>{};
}

std::optional<std::string> CameraBusClient::deviceUID(ObjectID device) {
    auto reply = call({.op = BusOp::deviceUID, .object = device});
    if (!reply || !reply->ok) return std::nullopt;
    return reply->text;
}

std::vector<ObjectID> CameraBusClient::deviceStreams(ObjectID device) {
    auto reply = call({.op = BusOp::deviceStreams, .object = device});
    return reply && reply->ok ? reply->ids : std::vector<ObjectID>{};
}

PropertySet CameraBusClient::availableProperties(ObjectID object) {
    auto reply = call({.op = BusOp::availableProperties, .object = object});
    if (!reply || !reply->ok) return {};
    return PropertySet(reply->keys.begin(), reply->keys.end());
}

PropertyAnswers CameraBusClient::properties(ObjectID object, const PropertySet& keys) {
    auto reply = call({.op = BusOp::properties, .object = object, .keys = {keys.begin(), keys.end()}});
    return reply && reply->ok ? reply->values : PropertyAnswers{};
}

bool CameraBusClient::setProperties(ObjectID object, const PropertyAnswers& values) {
    auto reply = call({.op = BusOp::setProperties, .object = object, .values = values});
    return reply && reply->ok;
}

std::vector<StreamFormat> CameraBusClient::formats(ObjectID stream) {
    auto reply = call({.op = BusOp::formats, .object = stream});
    return reply && reply->ok ? reply->formats : std::vector<StreamFormat>{};
}

CameraBusClient::CopiedSinkQueue CameraBusClient::copySinkQueue(ObjectID stream) {
    UniqueFd fd;
    std::shared_ptr<BusConnection> connection;
    // The service keeps sink queues per connection, so the queue must remember the very connection
    // that carried this request.
    auto reply = call({.op = BusOp::copySinkQueue, .object = stream}, &fd, &connection);
    if (!reply) return {nullptr, kBusNotReachable};
    // A refusal that gives no status becomes EIO, because 0 beside a null queue would read as
    // success.
    if (!reply->ok) return {nullptr, reply->status ? reply->status : EIO};
    auto memory = SharedMemory::adopt(std::move(fd), SinkQueueLayout::kBytes, /*writable=*/true);
    if (!memory) return {nullptr, EBADMSG};
    return {std::unique_ptr<CameraSinkQueue>(new CameraSinkQueue(std::move(memory), std::move(connection))), 0};
}

bool CameraBusClient::startStream(ObjectID device, ObjectID stream) {
    auto reply = call({.op = BusOp::startStream, .object = stream, .device = device});
    return reply && reply->ok;
}

bool CameraBusClient::stopStream(ObjectID device, ObjectID stream) {
    auto reply = call({.op = BusOp::stopStream, .object = stream, .device = device});
    return reply && reply->ok;
}

bool CameraBusClient::stopExtension(std::chrono::milliseconds wait) {
    auto reply = call({.op = BusOp::stopExtension});
    if (!reply || !reply->ok || !reply->identity) return false;
    const auto until = std::chrono::steady_clock::now() + wait;
    // The process is looked at before the clock, so a wait of zero still gets one check.
    while (!processEnded(reply->identity->pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<VirtualCamera> findVirtualCamera(CameraBusClient& bus) {
    for (ObjectID device : bus.devices()) {
        if (bus.deviceUID(device) == kDeviceUID) return VirtualCamera{device, bus.deviceStreams(device)};
    }
    return std::nullopt;
}

CameraSourceReader::CameraSourceReader(std::filesystem::path socket) : bus_(std::move(socket)) {}

CameraSourceReader::~CameraSourceReader() {
    stop();
}

bool CameraSourceReader::start() {
    stop();
    auto camera = findVirtualCamera(bus_);
    if (!camera || camera->streams.empty()) return false;
    UniqueFd fd;
    // Sent through call() with a place for the descriptor: startStream() gives none, and
    // BusConnection::call closes a connection whose reply brings a descriptor nobody asked for.
    auto reply = bus_.call({.op = BusOp::startStream, .object = camera->streams[0], .device = camera->device}, &fd);
    if (!reply || !reply->ok) return false;
    // Set only once the stream runs, so stop() never stops one that was not started, and before
    // the mapping, so that a failure there is undone by stop().
    camera_ = camera;
    auto memory = SharedMemory::adopt(std::move(fd), FrameRingLayout::kBytes, /*writable=*/false);
    if (!memory) {
        stop();
        return false;
    }
    ring_ = std::make_unique<FrameRingReader>(std::move(memory));
    ring_->follow();  // what was sent before we started is not ours to show
    return true;
}

bool CameraSourceReader::read(CameraFrame& frame, std::chrono::milliseconds timeout) {
    return ring_ && ring_->readNext(frame, timeout);
}

void CameraSourceReader::stop() {
    ring_.reset();
    if (camera_ && !camera_->streams.empty()) bus_.stopStream(camera_->device, camera_->streams[0]);
    // With camera_ empty a second stop() sends nothing, which lets start() and the destructor call
    // it freely.
    camera_.reset();
}

}  // namespace vantorelle::camera
