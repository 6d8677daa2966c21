/*
 * Plays the extension's side of the camera bus from a script, with one thread accepting
 * connections and one more thread per connection. A request travels from serve through
 * parseRequest to answer, and the reply goes back with a descriptor attached when answer supplies
 * one. The connection threads share the script, the counters and the last sink memory; mutex_
 * guards the connection list, the sink memory and the script's video device, while the counters
 * are atomic. XDG_RUNTIME_DIR has to be in place before construction, because the socket path is
 * taken from the environment then and again on destruction.
 */
#include "tests/camera/fake_camera_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>

#include "platform/camera/camera_bus_wire.h"

namespace vantorelle::testing {

using namespace camera;

// The keys of uids and streams have to match the numbers in devices, or a client that lists device
// 7 and asks about it gets kBusNoSuchObject.
FakeCameraBus::Script FakeCameraBus::virtualCamera() {
    return {
        .devices = {7}, .uids = {{7, std::string(kDeviceUID)}}, .streams = {{7, {8, 9}}}, .videoDevice = "/dev/video7"};
}

FakeCameraBus::Script FakeCameraBus::withoutVideoDevice() {
    Script script = virtualCamera();
    script.videoDevice.clear();
    return script;
}

// Takes the lock because connection threads read this one field while the test changes it. The
// other script fields stay as constructed, so answer reads them without locking.
void FakeCameraBus::setVideoDevice(std::string path) {
    std::lock_guard lock(mutex_);
    script_.videoDevice = std::move(path);
}

FakeCameraBus::FakeCameraBus(Script script) : script_(std::move(script)) {
    if (!ensureCameraBusFolder()) throw std::runtime_error("no camera bus folder");
    const std::string path = cameraBusSocketPath().string();
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0)
        throw std::runtime_error("the fake camera bus cannot listen on " + path);
    // Started last, once the socket listens: an exception thrown above leaves no running thread
    // behind, and a client can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCameraBus::~FakeCameraBus() {
    // The acceptor is joined before the connections are dropped, so it cannot add another one
    // after the list has been emptied.
    stopping_ = true;
    acceptor_.join();
    dropConnections();
    ::unlink(cameraBusSocketPath().c_str());
}

std::shared_ptr<SharedMemory> FakeCameraBus::sinkMemory() {
    std::lock_guard lock(mutex_);
    return sinkMemory_;
}

// The list is taken out under the lock but the threads are joined without it, since a thread
// inside answer may need mutex_ to finish and would otherwise wait for ever. The shutdown wakes
// threads blocked in receiveMessage; the descriptors close only after the joins, so their numbers
// cannot be reused while serve still holds them.
void FakeCameraBus::dropConnections() {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(connections_);
    }
    for (auto& connection : dropped) ::shutdown(connection->fd.get(), SHUT_RDWR);
    for (auto& connection : dropped) connection->thread.join();
}

void FakeCameraBus::acceptLoop() {
    while (!stopping_) {
        pollfd polled{listener_.get(), POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ when nobody connects.
        if (::poll(&polled, 1, 20) <= 0) continue;
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        auto connection = std::make_unique<Connection>();
        // Ownership moves into the Connection, so the thread works with the bare number, which
        // stays valid until dropConnections has joined it.
        const int raw = fd.get();
        connection->fd = std::move(fd);
        connection->thread = std::thread([this, raw] { serve(raw); });
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
    }
}

void FakeCameraBus::serve(int fd) {
    MessageReader reader;
    for (;;) {
        std::string body;
        std::vector<UniqueFd> fds;
        // The hour amounts to no limit in a test; the wait ends with a message, a closed peer or
        // the shutdown in dropConnections.
        if (!receiveMessage(fd, reader, body, fds, std::chrono::steady_clock::now() + std::chrono::hours(1))) return;
        const auto request = parseRequest(body);
        if (!request) return;
        int attached = -1;
        const BusReply reply = answer(*request, attached);
        if (!sendMessage(fd, encodeReply(reply), attached, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
            return;
    }
}

BusReply FakeCameraBus::answer(const BusRequest& request, int& attached) {
    BusReply reply{.ok = true};
    switch (request.op) {
        case BusOp::hello:
            reply.identity = BusIdentity{std::string(kExtensionID), "fake", 1};
            reply.ids = {1};
            break;
        case BusOp::devices:
            reply.ids = script_.devices;
            break;
        case BusOp::deviceUID:
            if (auto found = script_.uids.find(request.object); found != script_.uids.end())
                reply.text = found->second;
            else
                reply = {.ok = false, .status = kBusNoSuchObject};
            break;
        case BusOp::deviceStreams:
            if (auto found = script_.streams.find(request.object); found != script_.streams.end())
                reply.ids = found->second;
            else
                reply = {.ok = false, .status = kBusNoSuchObject};
            break;
        case BusOp::properties:
            if (script_.uids.count(request.object)) {
                std::lock_guard lock(mutex_);
                for (const auto& key : request.keys)
                    if (key == kPropertyDeviceVideoDevice) reply.values[key] = script_.videoDevice;
            } else {
                reply = {.ok = false, .status = kBusNoSuchObject};
            }
            break;
        case BusOp::copySinkQueue: {
            // Counted before the size check, so refused requests show up in sinkCopies too.
            ++sinkCopies_;
            if (script_.sinkMemoryBytes == 0) {
                reply = {.ok = false, .status = kBusNoMemory};
                break;
            }
            auto memory = SharedMemory::create("fake-camera-sink", script_.sinkMemoryBytes);
            attached = memory->fd();
            std::lock_guard lock(mutex_);
            // Keeping the memory here holds the descriptor in attached open after the local
            // pointer is gone, and lets the test read what the client enqueued.
            sinkMemory_ = std::move(memory);
            break;
        }
        case BusOp::startStream:
            // Every start counts, whatever stream it names and whether or not one is already
            // running, so a repeated start is visible to the test.
            ++sinkStarts_;
            break;
        case BusOp::stopStream:
            ++sinkStops_;
            break;
        default:
            // An operation this bus does not play gets a refusal, and the connection stays open
            // for the next request.
            reply = {.ok = false, .status = kBusNoSuchObject};
    }
    return reply;
}

}  // namespace vantorelle::testing
