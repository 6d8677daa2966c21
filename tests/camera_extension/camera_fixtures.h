#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/camera/camera_bus_server.h"
#include "platform/camera/camera_bus_wire.h"

namespace vantorelle::camera {

// Collects what a stream sends (through its send observer) for as long as it lives.
class SentFrames {
public:
    explicit SentFrames(std::shared_ptr<ExtensionStream> stream);
    ~SentFrames();
    size_t count();
    SampleBuffer at(size_t i);
    uint64_t hostTime(size_t i);
    // Waits until `n` frames were sent; false after `timeout`.
    bool waitFor(size_t n, std::chrono::milliseconds timeout);

private:
    std::shared_ptr<ExtensionStream> stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<SampleBuffer, uint64_t>> sent_;
};

std::string readFile(const std::filesystem::path& file);

// Speaks the bus protocol by hand, the way a broken or hostile peer could.
class RawBusConnection {
public:
    explicit RawBusConnection(const std::filesystem::path& socket);
    bool connected() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    std::optional<BusReply> call(const BusRequest& request, UniqueFd* attached = nullptr);
    bool sendBytes(const std::string& bytes);
    // Whether the other end closes the connection within `timeout`.
    bool closedByPeer(std::chrono::milliseconds timeout);

private:
    UniqueFd fd_;
    MessageReader reader_;
};

// The virtual camera's device and stream numbers, asked by hand.
struct CameraIDs {
    ObjectID device = 0, source = 0, sink = 0;
};
std::optional<CameraIDs> findCameraIDs(RawBusConnection& bus);

// Writes a slot header as the application would, whatever it holds, and hands the slot over.
void forgeSinkSlot(SharedMemory& queue, uint64_t index, const SlotHeader& header);
uint64_t sinkConsumed(const SharedMemory& queue);

// A child process, stopped by its process id when the object goes: SIGTERM, then SIGKILL after two seconds.
class ChildProcess {
public:
    // Runs `argv` with this process's environment; stdout and stderr go to the given files when not empty.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out = {},
                 const std::filesystem::path& err = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the process to end; its exit status, or nothing after `timeout` (or when it died of a signal,
    // which gives 128 + the signal).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int number);
    // SIGTERM, then SIGKILL after two seconds; the exit status.
    std::optional<int> stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace vantorelle::camera
