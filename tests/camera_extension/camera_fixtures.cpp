/*
 * Test helpers that drive the camera extension from outside: they record sent frames, speak the
 * bus protocol over a Unix socket, write sink queue slots directly and run child processes. A
 * `RawBusConnection` has to be connected before `findCameraIDs` can use it to ask for the device
 * and then its streams. `SentFrames` shares its list between the sending side and the test under
 * one mutex, while `ChildProcess` keeps the exit status once the child has been reaped.
 */
#include "tests/camera_extension/camera_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantorelle::camera {

SentFrames::SentFrames(std::shared_ptr<ExtensionStream> stream) : stream_(std::move(stream)) {
    stream_->setSendObserver([this](const SampleBuffer& sample, uint64_t hostTimeNs) {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(sample, hostTimeNs);
        changed_.notify_all();
    });
}

SentFrames::~SentFrames() {
    // The observer captures `this`, so it is removed before the mutex and the list are destroyed.
    stream_->setSendObserver(nullptr);
}

size_t SentFrames::count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

SampleBuffer SentFrames::at(size_t i) {
    std::lock_guard lock(mutex_);
    // Indexes start at zero: after `waitFor(3)` succeeds, `at(2)` is the third frame. Past the end
    // the result is an empty sample, not an error.
    return i < sent_.size() ? sent_[i].first : SampleBuffer{};
}

uint64_t SentFrames::hostTime(size_t i) {
    std::lock_guard lock(mutex_);
    return i < sent_.size() ? sent_[i].second : 0;
}

bool SentFrames::waitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `n` counts from the start of recording, so frames that arrived before the call count too.
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

RawBusConnection::RawBusConnection(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the `- 1` keep the path terminated; a longer path is cut.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.reset();
}

std::optional<BusReply> RawBusConnection::call(const BusRequest& request, UniqueFd* attached) {
    // One two-second deadline covers both sending and receiving.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string body;
    std::vector<UniqueFd> fds;
    if (!sendMessage(fd_.get(), encodeRequest(request), -1, deadline) ||
        !receiveMessage(fd_.get(), reader_, body, fds, deadline)) {
        return std::nullopt;
    }
    if (attached && !fds.empty()) *attached = std::move(fds.front());
    return parseReply(body);
}

bool RawBusConnection::sendBytes(const std::string& bytes) {
    // `MSG_NOSIGNAL` turns a closed peer into a false result instead of a SIGPIPE that would end
    // the test process.
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool RawBusConnection::closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char byte;
    // Poll also wakes for data; only a read of 0 bytes means the stream has ended.
    return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

std::optional<CameraIDs> findCameraIDs(RawBusConnection& bus) {
    auto devices = bus.call({.op = BusOp::devices});
    if (!devices || devices->ids.empty()) return std::nullopt;
    auto streams = bus.call({.op = BusOp::deviceStreams, .object = devices->ids[0]});
    // Exactly two streams are expected, the source first and the sink second.
    if (!streams || streams->ids.size() != 2) return std::nullopt;
    return CameraIDs{devices->ids[0], streams->ids[0], streams->ids[1]};
}

void forgeSinkSlot(SharedMemory& queue, uint64_t index, const SlotHeader& header) {
    std::memcpy(queue.data() + SinkQueueLayout::slotOffset(index), &header, sizeof header);
    // The release store follows the copy, so a reader that acquires the new count also sees the
    // header. Slot 4 publishes a count of 5.
    std::atomic_ref(*reinterpret_cast<uint64_t*>(queue.data() + SinkQueueLayout::kProducedOffset))
        .store(index + 1, std::memory_order_release);
}

uint64_t sinkConsumed(const SharedMemory& queue) {
    return std::atomic_ref(*reinterpret_cast<uint64_t*>(queue.data() + SinkQueueLayout::kConsumedOffset))
        .load(std::memory_order_acquire);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // `posix_spawn` needs the closing null; the other pointers borrow from `argv`, which outlives
    // the call.
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    stop();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A reaped child can't be waited for again, so later calls return the stored status.
    if (status_ || pid_ <= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::signal(int number) {
    // After reaping, the process id may belong to another process, and `kill` with -1 would reach
    // far beyond one child.
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::stop() {
    if (pid_ <= 0 || status_) return status_;
    signal(SIGTERM);
    if (auto status = wait(std::chrono::seconds(2))) return status;
    signal(SIGKILL);
    return wait(std::chrono::seconds(5));
}

}  // namespace vantorelle::camera
