#pragma once

// A camera bus that answers what the test says: the devices, their UIDs and stream lists, and the sink's shared
// memory (of the right size, of a wrong one, or refused). It serves on this process's bus socket
// (cameraBusSocketPath(), so under the test's XDG_RUNTIME_DIR) through the real wire format, so the application's
// bus client meets it as it would meet the extension, and the test reads the frames enqueued into the sink memory.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_frames.h"

namespace vantorelle::testing {

class FakeCameraBus {
public:
    struct Script {
        std::vector<camera::ObjectID> devices;
        std::map<camera::ObjectID, std::string> uids;
        std::map<camera::ObjectID, std::vector<camera::ObjectID>> streams;
        // The sink memory's size; 0 refuses the request.
        size_t sinkMemoryBytes = camera::SinkQueueLayout::kBytes;
        // The video device the extension says it writes; empty: none.
        std::string videoDevice;
    };
    // The camera as the extension publishes it: device 7 with its source 8 and sink 9, writing /dev/video7.
    static Script virtualCamera();
    // The same while the extension has no video device.
    static Script withoutVideoDevice();

    // The extension found a video device, or lost it (empty).
    void setVideoDevice(std::string path);

    explicit FakeCameraBus(Script script);
    ~FakeCameraBus();
    FakeCameraBus(const FakeCameraBus&) = delete;
    FakeCameraBus& operator=(const FakeCameraBus&) = delete;

    int sinkStarts() const { return sinkStarts_; }
    int sinkStops() const { return sinkStops_; }
    int sinkCopies() const { return sinkCopies_; }
    // The sink memory handed out last; null before.
    std::shared_ptr<camera::SharedMemory> sinkMemory();
    // Every connection closes, as when the extension dies; new ones are still served.
    void dropConnections();

private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
    };
    void acceptLoop();
    void serve(int fd);
    camera::BusReply answer(const camera::BusRequest& request, int& attached);

    Script script_;
    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sinkStarts_{0}, sinkStops_{0}, sinkCopies_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::shared_ptr<camera::SharedMemory> sinkMemory_;
    std::thread acceptor_;
};

}  // namespace vantorelle::testing
