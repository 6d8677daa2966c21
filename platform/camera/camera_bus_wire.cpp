/*
 * Turns bus requests and replies into JSON object bodies and back, and carries those bodies over a
 * socket behind a four-byte length. The encoders leave out fields that are zero or empty; the
 * parsers check each field they know, ignore unknown ones, and give nothing for the whole message
 * when one known field is malformed. On the way out, sendMessage() frames a body and can attach
 * one descriptor. On the way in, receiveMessage() alternates between MessageReader::next() and
 * receiveChunk() until a body is whole. A connection needs one reader for its lifetime, because
 * the reader may already hold the start of the next message.
 */
#include "platform/camera/camera_bus_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace vantorelle::camera {

namespace {

using nlohmann::json;

// The wire name of each op, read in both directions: opName() for encoding, parseRequest() for
// decoding. The array size must change with the rows; too few rows would leave blank ones pairing
// op value zero with an empty name.
constexpr std::array<std::pair<BusOp, std::string_view>, 12> kOpNames{{
    {BusOp::hello, "hello"},
    {BusOp::devices, "devices"},
    {BusOp::deviceUID, "device_uid"},
    {BusOp::deviceStreams, "device_streams"},
    {BusOp::availableProperties, "available_properties"},
    {BusOp::properties, "properties"},
    {BusOp::setProperties, "set_properties"},
    {BusOp::formats, "formats"},
    {BusOp::copySinkQueue, "copy_sink_queue"},
    {BusOp::startStream, "start_stream"},
    {BusOp::stopStream, "stop_stream"},
    {BusOp::stopExtension, "stop_extension"},
}};

std::string_view opName(BusOp op) {
    for (const auto& [value, name] : kOpNames)
        if (value == op) return name;
    return {};
}

json timeJson(MediaTime time) {
    return {{"value", time.value}, {"timescale", time.timescale}};
}

// Each alternative gets a different JSON type (number, string, object), so readValues() can tell
// them apart without a type tag. A time of 1001/30000 becomes {"value":1001,"timescale":30000}.
json valueJson(const PropertyValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return timeJson(std::get<MediaTime>(value));
}

json valuesJson(const PropertyAnswers& values) {
    json object = json::object();
    for (const auto& [key, value] : values) object[key] = valueJson(value);
    return object;
}

// The readers below return false for anything of another shape; nlohmann's own type errors never escape.

bool readInt(const json& j, int64_t min, int64_t max, int64_t& out) {
    if (!j.is_number_integer()) return false;
    // The JSON parser stores non-negative integers as unsigned, so they need their own check
    // before the cast: 9223372036854775808 would otherwise wrap to a negative number. A number
    // with a fraction part, even 5.0, was already refused above.
    if (j.is_number_unsigned()) {
        const uint64_t value = j.get<uint64_t>();
        if (value > uint64_t(std::numeric_limits<int64_t>::max())) return false;
        out = int64_t(value);
    } else {
        out = j.get<int64_t>();
    }
    // `out` may have been written even when the range check fails, so callers use it only after a
    // true result.
    return out >= min && out <= max;
}

bool readTime(const json& j, MediaTime& out) {
    int64_t value = 0, timescale = 0;
    // Presence is tested before indexing, because operator[] on a const JSON object has undefined
    // behaviour for a missing key.
    if (!j.is_object() || !j.contains("value") || !j.contains("timescale")) return false;
    // A timescale of zero is accepted and a negative one is not; the value may have either sign.
    // `out` stays untouched unless both parts are good.
    if (!readInt(j["value"], std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), value) ||
        !readInt(j["timescale"], 0, std::numeric_limits<int32_t>::max(), timescale)) {
        return false;
    }
    out = {value, int32_t(timescale)};
    return true;
}

bool readKey(const json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return !out.empty() && out.size() <= kMaxKeyBytes;
}

// Keeps order and duplicates. On failure `out` can hold the keys read so far; the parsers drop the
// whole message then.
bool readKeys(const json& j, std::vector<std::string>& out) {
    if (!j.is_array() || j.size() > kMaxKeys) return false;
    for (const auto& item : j) {
        std::string key;
        if (!readKey(item, key)) return false;
        out.push_back(std::move(key));
    }
    return true;
}

bool readValues(const json& j, PropertyAnswers& out) {
    if (!j.is_object() || j.size() > kMaxKeys) return false;
    for (const auto& [key, item] : j.items()) {
        if (key.empty() || key.size() > kMaxKeyBytes) return false;
        int64_t number = 0;
        MediaTime time;
        // The three shapes exclude each other, so the order of these tests does not affect the
        // result. Booleans, null, arrays and fractional numbers match none of them and fail the
        // whole set.
        if (item.is_string() && item.get_ref<const std::string&>().size() <= kMaxMessageBytes) {
            out[key] = item.get<std::string>();
        } else if (readInt(item, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), number)) {
            out[key] = number;
        } else if (readTime(item, time)) {
            out[key] = time;
        } else {
            return false;
        }
    }
    return true;
}

bool readId(const json& j, uint32_t& out) {
    int64_t value = 0;
    if (!readInt(j, 0, std::numeric_limits<uint32_t>::max(), value)) return false;
    out = uint32_t(value);
    return true;
}

bool readFormat(const json& j, StreamFormat& out) {
    int64_t pixelFormat = 0, width = 0, height = 0;
    if (!j.is_object()) return false;
    // All five members are required, and this loop must run before the indexing below. A failure
    // later on can leave a frame duration already written to `out`.
    for (const char* key : {"pixel_format", "width", "height", "min_frame_duration", "max_frame_duration"})
        if (!j.contains(key)) return false;
    if (!readInt(j["pixel_format"], 0, std::numeric_limits<uint32_t>::max(), pixelFormat) ||
        !readInt(j["width"], 0, std::numeric_limits<int32_t>::max(), width) ||
        !readInt(j["height"], 0, std::numeric_limits<int32_t>::max(), height) ||
        !readTime(j["min_frame_duration"], out.minFrameDuration) ||
        !readTime(j["max_frame_duration"], out.maxFrameDuration)) {
        return false;
    }
    out.format = {uint32_t(pixelFormat), int(width), int(height)};
    return true;
}

std::optional<json> parseObject(std::string_view body) {
    // Size is checked first so that an oversized body is never parsed.
    if (body.size() > kMaxMessageBytes) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // fails the next test together with valid JSON of another kind, such as a bare array.
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

std::string encodeRequest(const BusRequest& request) {
    json j = {{"op", opName(request.op)}};
    // An id of zero is sent as no field at all, so the receiver keeps BusRequest's own initial
    // value for it.
    if (request.object) j["object"] = request.object;
    if (request.device) j["device"] = request.device;
    if (!request.keys.empty()) j["keys"] = request.keys;
    if (!request.values.empty()) j["values"] = valuesJson(request.values);
    return j.dump();
}

std::optional<BusRequest> parseRequest(std::string_view body) {
    const auto parsed = parseObject(body);
    if (!parsed) return std::nullopt;
    const json& j = *parsed;
    BusRequest request;
    if (!j.contains("op") || !j["op"].is_string()) return std::nullopt;
    const auto& name = j["op"].get_ref<const std::string&>();
    // A separate flag is needed because request.op holds a value whether or not a name matched.
    bool known = false;
    for (const auto& [value, text] : kOpNames) {
        if (text == name) {
            request.op = value;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    // Fields are optional but must be well formed when present; an explicit null is refused.
    // Whether the op has the fields it needs is not checked here, so that falls to whoever handles
    // the request.
    if (j.contains("object") && !readId(j["object"], request.object)) return std::nullopt;
    if (j.contains("device") && !readId(j["device"], request.device)) return std::nullopt;
    if (j.contains("keys") && !readKeys(j["keys"], request.keys)) return std::nullopt;
    if (j.contains("values") && !readValues(j["values"], request.values)) return std::nullopt;
    return request;
}

std::string encodeReply(const BusReply& reply) {
    json j = {{"ok", reply.ok}};
    // Only `ok` is always written. parseReply() leaves a missing field at its initial value, so an
    // empty list and an absent one look the same to the receiver.
    if (reply.status) j["status"] = reply.status;
    if (!reply.ids.empty()) j["ids"] = reply.ids;
    if (!reply.text.empty()) j["text"] = reply.text;
    if (!reply.keys.empty()) j["keys"] = reply.keys;
    if (!reply.values.empty()) j["values"] = valuesJson(reply.values);
    if (!reply.formats.empty()) {
        json formats = json::array();
        for (const auto& f : reply.formats) {
            formats.push_back({{"pixel_format", f.format.pixelFormat},
                               {"width", f.format.width},
                               {"height", f.format.height},
                               {"min_frame_duration", timeJson(f.minFrameDuration)},
                               {"max_frame_duration", timeJson(f.maxFrameDuration)}});
        }
        j["formats"] = formats;
    }
    if (reply.identity) {
        j["identity"] = {{"id", reply.identity->id}, {"sha256", reply.identity->sha256}, {"pid", reply.identity->pid}};
    }
    return j.dump();
}

std::optional<BusReply> parseReply(std::string_view body) {
    const auto parsed = parseObject(body);
    if (!parsed) return std::nullopt;
    const json& j = *parsed;
    BusReply reply;
    if (!j.contains("ok") || !j["ok"].is_boolean()) return std::nullopt;
    reply.ok = j["ok"].get<bool>();
    int64_t number = 0;
    if (j.contains("status")) {
        if (!readInt(j["status"], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), number))
            return std::nullopt;
        reply.status = int32_t(number);
    }
    if (j.contains("ids")) {
        // kMaxKeys bounds ids and formats as well as property keys; one entry too many fails the
        // whole reply.
        if (!j["ids"].is_array() || j["ids"].size() > kMaxKeys) return std::nullopt;
        for (const auto& item : j["ids"]) {
            uint32_t id = 0;
            if (!readId(item, id)) return std::nullopt;
            reply.ids.push_back(id);
        }
    }
    if (j.contains("text")) {
        if (!j["text"].is_string()) return std::nullopt;
        reply.text = j["text"].get<std::string>();
    }
    if (j.contains("keys") && !readKeys(j["keys"], reply.keys)) return std::nullopt;
    if (j.contains("values") && !readValues(j["values"], reply.values)) return std::nullopt;
    if (j.contains("formats")) {
        if (!j["formats"].is_array() || j["formats"].size() > kMaxKeys) return std::nullopt;
        for (const auto& item : j["formats"]) {
            StreamFormat format;
            if (!readFormat(item, format)) return std::nullopt;
            reply.formats.push_back(format);
        }
    }
    if (j.contains("identity")) {
        const json& id = j["identity"];
        BusIdentity identity;
        // The order matters: the object test guards contains(), and each contains() guards the
        // indexing after it. All three members are required once an identity is present.
        if (!id.is_object() || !id.contains("id") || !id["id"].is_string() || !id.contains("sha256") ||
            !id["sha256"].is_string() || !id.contains("pid") ||
            !readInt(id["pid"], 0, std::numeric_limits<int32_t>::max(), identity.pid)) {
            return std::nullopt;
        }
        identity.id = id["id"].get<std::string>();
        identity.sha256 = id["sha256"].get<std::string>();
        reply.identity = std::move(identity);
    }
    return reply;
}

// Takes at most one message off the front of the buffer. `body` is written only for a complete
// message, and an incomplete one leaves the buffer as it was, so the call can be repeated after
// more bytes are appended.
MessageReader::Result MessageReader::next(std::string& body) {
    if (buffer_.size() < 4) return Result::incomplete;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    // Least significant byte first, whatever the host's byte order: 2c 01 00 00 is 44 + 1 * 256 =
    // 300.
    const uint32_t length = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // Judged from the header alone, so an impossible length is refused without waiting for its
    // body. Nothing is consumed, so later calls keep returning bad: the stream has no point to
    // resume from.
    if (length == 0 || length > kMaxMessageBytes) return Result::bad;
    if (buffer_.size() < 4 + size_t(length)) return Result::incomplete;
    body.assign(buffer_, 4, length);
    // Removes just this message; bytes of the following one stay for the next call.
    buffer_.erase(0, 4 + size_t(length));
    return Result::message;
}

// The inverse of the length decoding in MessageReader::next(): a 300-byte body gets the prefix 2c
// 01 00 00. The body's size must fit in 32 bits, which sendMessage() ensures through its size
// limit.
std::string frameMessage(std::string_view body) {
    const auto length = uint32_t(body.size());
    std::string framed;
    framed.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8) framed.push_back(char((length >> shift) & 0xff));
    framed.append(body);
    return framed;
}

// The kernel recorded these when the connection was made, so they are not something the peer
// states in a message. The process behind the pid may have exited since.
std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return PeerCredentials{credentials.uid, credentials.pid};
}

// Does one read without blocking. A byte count of zero means the peer closed; a negative one
// leaves errno for the caller to inspect.
ReceivedChunk receiveChunk(int socket, char* bytes, size_t size) {
    iovec io{bytes, size};
    // Room for four descriptors in one read. With more than that the kernel sets MSG_CTRUNC, which
    // is passed on as `truncated`.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ReceivedChunk chunk;
    // The close-on-exec flag is set as the descriptors are received, leaving no moment in which
    // another thread's fork and exec could inherit them.
    chunk.bytes = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (chunk.bytes < 0) return chunk;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too, so that is subtracted first. With a 16-byte header, a
        // length of 24 gives (24 - 16) / 4 = 2 descriptors.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            // Copied bytewise because the control data is not guaranteed to be aligned for int.
            // Each descriptor goes straight into an owner, so it gets closed even if the chunk is
            // dropped.
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            chunk.fds.emplace_back(received);
        }
    }
    chunk.truncated = message.msg_flags & MSG_CTRUNC;
    return chunk;
}

namespace {

int remainingMs(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped because a negative timeout makes poll() wait forever: a deadline 20 ms in the past
    // must give 0, not -20.
    return int(std::max<int64_t>(left.count(), 0));
}

// The remaining time is worked out anew on each pass, so interruptions by signals do not extend
// the wait. True can also mean a hangup or socket error, which the caller's next send or receive
// then reports. A deadline already past still gets one immediate check.
bool waitFor(int socket, short events, Deadline deadline) {
    for (;;) {
        pollfd p{socket, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

// A negative `fd` means none; otherwise the caller still owns it afterwards, since the peer
// receives a duplicate. After a false result part of the frame may already be out, so the
// connection cannot carry another message. The deadline counts only when the socket cannot take
// bytes at once.
bool sendMessage(int socket, std::string_view body, int fd, Deadline deadline) {
    if (body.size() > kMaxMessageBytes) return false;
    const std::string framed = frameMessage(body);
    size_t sent = 0;
    while (sent < framed.size()) {
        iovec io{const_cast<char*>(framed.data() + sent), framed.size() - sent};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor goes with the first bytes only. If that attempt would block, `sent` is
        // still 0 and it is attached again; after a partial write it must not be, or the peer
        // would get it twice.
        if (fd >= 0 && sent == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(socket, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool receiveMessage(int socket, MessageReader& reader, std::string& body, std::vector<UniqueFd>& fds,
                    Deadline deadline) {
    for (;;) {
        // The reader is asked before the socket, because an earlier read may have brought in
        // several messages; polling first could wait for bytes that are already here.
        switch (reader.next(body)) {
            case MessageReader::Result::message:
                return true;
            case MessageReader::Result::bad:
                return false;
            case MessageReader::Result::incomplete:
                break;
        }
        if (!waitFor(socket, POLLIN, deadline)) return false;
        char bytes[4096];
        ReceivedChunk chunk = receiveChunk(socket, bytes, sizeof bytes);
        // The peer closed before the message was complete; any partial bytes stay in the reader.
        if (chunk.bytes == 0) return false;
        if (chunk.bytes < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        // Handed over before the truncation check and before the message is complete, so `fds` can
        // gain entries even when this call fails.
        for (UniqueFd& fd : chunk.fds) fds.push_back(std::move(fd));
        // Descriptors cut off for want of room are closed by the kernel; the message is then useless.
        if (chunk.truncated) return false;
        reader.append(bytes, size_t(chunk.bytes));
    }
}

}  // namespace vantorelle::camera
