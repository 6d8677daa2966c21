#pragma once

// The camera bus on the wire, shared by its two ends (camera_bus_server.cpp, camera_bus_client.cpp) and nothing
// else. A UNIX stream socket carries messages of a 4-byte little-endian length and that many bytes of JSON, at most
// kMaxMessageBytes. The client sends one request and waits for its reply; a reply that hands over shared memory
// carries its descriptor (SCM_RIGHTS) on the same send. Anything else is a broken peer and its connection is closed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/camera/camera_contract.h"

namespace vantorelle::camera {

inline constexpr size_t kMaxMessageBytes = 64 * 1024;
// Limits on what one request may name, far above what the contract needs.
inline constexpr size_t kMaxKeys = 64;
inline constexpr size_t kMaxKeyBytes = 128;

enum class BusOp {
    hello,                // who answers: the extension's id, its executable's SHA-256 and its process id
    devices,              // the devices, in order
    deviceUID,            // a device's UID
    deviceStreams,        // a device's streams, in the order they were added
    availableProperties,  // the keys an object (provider, device or stream) has
    properties,           // an object's answers for the requested keys
    setProperties,        // accepted; whether anything changes is the object's affair
    formats,              // a stream's formats
    copySinkQueue,        // the caller's queue into a sink stream (its shared memory)
    startStream,          // a source stream's start hands over the frame ring's shared memory
    stopStream,
    stopExtension,  // the extension exits (another build replaces it)
};

struct BusRequest {
    BusOp op = BusOp::hello;
    uint32_t object = 0;  // the provider, device or stream the request is about
    uint32_t device = 0;  // start and stop name the stream's device too
    std::vector<std::string> keys{};
    PropertyAnswers values{};
    friend bool operator==(const BusRequest&, const BusRequest&) = default;
};

struct BusIdentity {
    std::string id;
    std::string sha256;  // lower-case hex of the extension's executable
    int64_t pid = 0;
    friend bool operator==(const BusIdentity&, const BusIdentity&) = default;
};

// One shape for every reply; each operation fills the fields it answers with.
struct BusReply {
    bool ok = false;
    int32_t status = 0;  // why a request failed (an errno value, or one of the codes below)
    std::vector<uint32_t> ids{};
    std::string text{};
    std::vector<std::string> keys{};
    PropertyAnswers values{};
    std::vector<StreamFormat> formats{};
    std::optional<BusIdentity> identity{};
    friend bool operator==(const BusReply&, const BusReply&) = default;
};

// Failure statuses of our own, beside errno values.
inline constexpr int32_t kBusNoSuchObject = -1;
inline constexpr int32_t kBusNotAuthorized = -2;
inline constexpr int32_t kBusNoMemory = -3;
// What a client reports when no reply came (no extension, a closed connection, a garbled or late reply).
inline constexpr int32_t kBusNotReachable = -4;

std::string encodeRequest(const BusRequest& request);
std::string encodeReply(const BusReply& reply);
// Parse a message body. Nothing when it is not JSON of the expected shape, names an unknown operation, gives an
// object number outside 32 bits or more keys, longer keys or more values than the limits allow.
std::optional<BusRequest> parseRequest(std::string_view body);
std::optional<BusReply> parseReply(std::string_view body);

// Cuts a byte stream into message bodies.
class MessageReader {
public:
    enum class Result { incomplete, message, bad };
    void append(const char* bytes, size_t size) { buffer_.append(bytes, size); }
    // `message` with the next body; `incomplete` until its bytes are all here; `bad` for an empty or oversized length,
    // after which the stream cannot be trusted again.
    Result next(std::string& body);
    size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
};

std::string frameMessage(std::string_view body);

using Deadline = std::chrono::steady_clock::time_point;

// The process at the other end of a UNIX socket: its user and process ids.
struct PeerCredentials {
    uid_t uid;
    pid_t pid;
};
std::optional<PeerCredentials> peerCredentials(int socket);
// What one read of a socket gave: the bytes (0 for a closed connection, -1 with errno for an error) and the
// descriptors that came with them; `truncated` when some were cut off for want of room (the kernel closed those).
struct ReceivedChunk {
    ssize_t bytes = -1;
    std::vector<UniqueFd> fds;
    bool truncated = false;
};
// One non-blocking read of up to `size` bytes into `bytes`, with up to four descriptors.
ReceivedChunk receiveChunk(int socket, char* bytes, size_t size);
// Sends one message (with `fd` attached when it is not -1) before `deadline`. False on any failure.
bool sendMessage(int socket, std::string_view body, int fd, Deadline deadline);
// Receives the next message into `body` before `deadline`, with any descriptors that came with it. False on a
// closed connection, a bad message or the deadline.
bool receiveMessage(int socket, MessageReader& reader, std::string& body, std::vector<UniqueFd>& fds,
                    Deadline deadline);

}  // namespace vantorelle::camera
