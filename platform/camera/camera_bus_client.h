#pragma once

// The camera bus as the other programs see it: the application, which finds the virtual camera and writes frames
// into its sink stream, and call apps, which read its source stream. It stands in for the device and stream calls
// of Core Media I/O. Qt-free.
//
// The application (one connection; the sink runs while that connection lasts):
//
//     CameraBusClient bus;                                   // connects on first use
//     auto camera = findVirtualCamera(bus);                  // the device whose UID is kDeviceUID, with its streams
//     if (!camera || camera->streams.size() < 2) ...         // not reachable: the sink is the second stream, never
//                                                            // the first
//     auto copied = bus.copySinkQueue(camera->streams[1]);
//     if (!copied.queue) ...                                 // copied.status says why
//     bus.startStream(camera->device, camera->streams[1]);
//     if (copied.queue->count() < copied.queue->capacity())  // 30 times a second
//         copied.queue->enqueue(frame);
//     if (!copied.queue->connected()) ...                    // the extension went away: the sink has stopped
//     bus.stopStream(camera->device, camera->streams[1]);
//
// A call app:
//
//     CameraSourceReader reader;
//     reader.start();                                    // the extension writes the in-use marker
//     CameraFrame frame;
//     while (reader.read(frame, std::chrono::milliseconds(100))) show(frame);
//     reader.stop();                                     // or let it go, or exit: the connection's end stops it too
//
// Every call on the bus returns within kBusCallTimeout. A failed call (no extension, a closed connection, a refusal,
// a late or garbled reply) gives nothing: an empty list, no value, false. After a failure the connection is closed
// and the next call opens a new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera_bus_wire.h"
#include "platform/camera/camera_contract.h"
#include "platform/camera/camera_frames.h"

namespace vantorelle::camera {

using ObjectID = uint32_t;

// Long enough for a healthy extension on a loaded machine, whose reply the scheduler can hold back by well over a
// tenth of a second (a call given up closes the connection, and the application takes the extension for gone), and
// short enough that a hung one holds the caller only briefly.
inline constexpr std::chrono::milliseconds kBusCallTimeout{500};

// One open connection to the extension. Shared by a client and the sink queues copied through it.
class BusConnection;

// The application's queue into the sink stream. enqueue() and count() from one thread at a time (the capture
// queue); no bus call is made.
class CameraSinkQueue {
public:
    int count() const { return writer_.count(); }
    int capacity() const { return writer_.capacity(); }
    // Copies the frame into the queue. False when the queue is full or the frame does not fit a slot.
    bool enqueue(const FrameView& frame) { return writer_.enqueue(frame); }
    // Whether the connection this queue was copied through is still open. When it is not, the extension has gone or
    // dropped it, and the sink stream it started has stopped.
    bool connected() const;

private:
    friend class CameraBusClient;
    CameraSinkQueue(std::shared_ptr<SharedMemory> memory, std::shared_ptr<BusConnection> connection);
    SinkQueueWriter writer_;
    std::shared_ptr<BusConnection> connection_;
};

class CameraBusClient {
public:
    explicit CameraBusClient(std::filesystem::path socket = cameraBusSocketPath());
    ~CameraBusClient();
    CameraBusClient(const CameraBusClient&) = delete;
    CameraBusClient& operator=(const CameraBusClient&) = delete;

    // Who answers on the bus: the extension's id, its executable's SHA-256 and its process id.
    std::optional<BusIdentity> identity();
    // The devices, in order; each a device's UID and its streams in the order they were added.
    std::vector<ObjectID> devices();
    std::optional<std::string> deviceUID(ObjectID device);
    std::vector<ObjectID> deviceStreams(ObjectID device);
    // Properties of the provider (providerID()), a device or a stream.
    ObjectID providerID();
    PropertySet availableProperties(ObjectID object);
    PropertyAnswers properties(ObjectID object, const PropertySet& keys);
    bool setProperties(ObjectID object, const PropertyAnswers& values);
    std::vector<StreamFormat> formats(ObjectID stream);

    struct CopiedSinkQueue {
        std::unique_ptr<CameraSinkQueue> queue;  // null on failure
        int32_t status = 0;                      // on failure, why (non-zero): an errno value or a kBus* code
    };
    // This connection's queue into a sink stream, shared with the extension. The memory is checked (size, seals)
    // before it is mapped.
    CopiedSinkQueue copySinkQueue(ObjectID stream);
    bool startStream(ObjectID device, ObjectID stream);
    bool stopStream(ObjectID device, ObjectID stream);

    // Asks the extension to exit (another build replaces it), then waits up to `wait` for its process to end. True
    // once it has.
    bool stopExtension(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

    // Whether the current connection is open (false before the first call and after a failure).
    bool connected();

private:
    friend class CameraSourceReader;
    // One request and its reply, with the descriptor that came with it when `fd` is given, and the connection it
    // went over when `used` is given.
    std::optional<BusReply> call(const BusRequest& request, UniqueFd* fd = nullptr,
                                 std::shared_ptr<BusConnection>* used = nullptr);

    std::filesystem::path socket_;
    std::mutex mutex_;
    std::shared_ptr<BusConnection> connection_;
};

// The virtual camera as the application finds it: the first device whose UID is exactly kDeviceUID, and its
// streams. Nothing when no device has that UID.
struct VirtualCamera {
    ObjectID device = 0;
    std::vector<ObjectID> streams;
};
std::optional<VirtualCamera> findVirtualCamera(CameraBusClient& bus);

// Whether process `pid` has ended: gone, or a zombie waiting for its parent.
bool processEnded(int64_t pid);

// What a call app does: starts the virtual camera's source stream and reads the frames it sends.
class CameraSourceReader {
public:
    explicit CameraSourceReader(std::filesystem::path socket = cameraBusSocketPath());
    ~CameraSourceReader();
    CameraSourceReader(const CameraSourceReader&) = delete;
    CameraSourceReader& operator=(const CameraSourceReader&) = delete;

    // Finds the camera, starts its first stream and maps the frame ring. False when any step fails.
    bool start();
    // Waits up to `timeout` for a frame sent after the last one read (or after start()), and copies the newest such
    // frame. False on timeout or when not started. Frames sent while the reader was busy are skipped.
    bool read(CameraFrame& frame, std::chrono::milliseconds timeout);
    void stop();
    bool connected() { return bus_.connected(); }

private:
    CameraBusClient bus_;
    std::optional<VirtualCamera> camera_;
    std::unique_ptr<FrameRingReader> ring_;
};

}  // namespace vantorelle::camera
