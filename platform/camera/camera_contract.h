#pragma once

// What the application and the camera extension agree on, and nothing else: the identifiers, names and stream layout
// of the virtual camera, its one video format, the property keys and answers, the sink queue's size, and where the
// two programs meet on disk (the bus socket and the in-use marker). Both programs compile this header; it needs no Qt.
//
//     auto socket = cameraBusSocketPath();          // where the application reaches the extension
//     bool inUse = std::filesystem::exists(clientActiveMarkerPath());   // a call app reads the camera
//
// The device's stream order is part of the contract: the first stream is the source that call apps read, the second
// the sink that the application writes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace vantorelle::camera {

// Identifiers, compared as exact strings.
inline constexpr std::string_view kExtensionID = "durezu.quorvan.vantorelle.app.camera";
inline constexpr std::string_view kDeviceUID = "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11001";
inline constexpr std::string_view kSourceStreamID = "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11002";
inline constexpr std::string_view kSinkStreamID = "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11003";

// Names and descriptive answers. Every camera whose name holds the product word is the virtual one, so the
// application never captures from it.
inline constexpr std::string_view kDeviceName = "Vantorelle Camera";
inline constexpr std::string_view kSourceStreamName = "Vantorelle Camera";
inline constexpr std::string_view kSinkStreamName = "Vantorelle Camera Sink";
inline constexpr std::string_view kManufacturer = "Quorvan Durezu";
inline constexpr std::string_view kDeviceModel = "Vantorelle Camera";
inline constexpr std::string_view kProductWord = "Vantorelle";
// The transport type of a virtual device, the four characters 'virt'.
inline constexpr uint32_t kTransportTypeVirtual = 0x76697274;

// The one video format of both streams (its index 0 is the active one): 1280 x 720, 32-bit BGRA ('BGRA'), one frame
// every 1/30 s as both the shortest and the longest frame duration.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;
inline constexpr int kFrameWidth = 1280;
inline constexpr int kFrameHeight = 720;
inline constexpr int kBytesPerPixel = 4;
inline constexpr int kFrameBytesPerRow = kFrameWidth * kBytesPerPixel;
inline constexpr size_t kFrameBytes = size_t(kFrameBytesPerRow) * kFrameHeight;

// A time as a count of ticks of `timescale` per second; a timescale of 0 marks an invalid time.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid() const { return timescale > 0; }
    double seconds() const { return valid() ? double(value) / timescale : 0.0; }
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};
inline constexpr MediaTime kFrameDuration{1, 30};

// A video format description: what a stream offers and what a pixel buffer holds.
struct VideoFormat {
    uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};
// A stream's format: the picture and the range of frame durations (no list of valid durations).
struct StreamFormat {
    VideoFormat format;
    MediaTime minFrameDuration;
    MediaTime maxFrameDuration;
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};
inline constexpr StreamFormat kStreamFormat{
    {kPixelFormatBGRA, kFrameWidth, kFrameHeight}, kFrameDuration, kFrameDuration};

// The sink stream's queue: 8 frames, one needed before the stream starts.
inline constexpr int kSinkQueueSize = 8;
inline constexpr int kSinkBuffersRequiredForStartup = 1;
inline constexpr int kActiveFormatIndex = 0;

// Property keys. A query names the keys it wants; membership is decided by the key's exact text.
inline constexpr std::string_view kPropertyProviderManufacturer = "provider_manufacturer";
inline constexpr std::string_view kPropertyDeviceTransportType = "device_transport_type";
inline constexpr std::string_view kPropertyDeviceModel = "device_model";
// The video device (v4l2loopback) the extension writes for call apps that read video devices: its path, or an empty
// text while it has none. On this system, that device being there is what makes the camera usable.
inline constexpr std::string_view kPropertyDeviceVideoDevice = "device_video_device";
inline constexpr std::string_view kPropertyStreamActiveFormatIndex = "stream_active_format_index";
inline constexpr std::string_view kPropertyStreamFrameDuration = "stream_frame_duration";
inline constexpr std::string_view kPropertyStreamSinkBufferQueueSize = "stream_sink_buffer_queue_size";
inline constexpr std::string_view kPropertyStreamSinkBuffersRequiredForStartup =
    "stream_sink_buffers_required_for_startup";
inline constexpr std::string_view kPropertyStreamSinkBufferUnderrunCount = "stream_sink_buffer_underrun_count";
inline constexpr std::string_view kPropertyStreamSinkEndOfData = "stream_sink_end_of_data";

// A property's value: a number (indexes, sizes, the transport type), a text (names) or a time (frame duration).
using PropertyValue = std::variant<int64_t, std::string, MediaTime>;
// The keys a query asks for, and the answers: a key appears in the answers only when it was asked for and has a
// value.
using PropertySet = std::set<std::string, std::less<>>;
using PropertyAnswers = std::map<std::string, PropertyValue, std::less<>>;

// The marker's name and its one byte; readers use only the file's existence.
inline constexpr std::string_view kClientActiveMarkerName = "client_active";
inline constexpr unsigned char kClientActiveMarkerByte = 0x01;

// Where the two programs meet. Folders are the user's own (mode 0700).
//
// The extension's home: $XDG_DATA_HOME/durezu.quorvan.vantorelle.app.camera/ (XDG_DATA_HOME defaults to
// ~/.local/share; a relative value counts as unset). It holds the marker.
std::filesystem::path extensionHomePath();
std::filesystem::path clientActiveMarkerPath();
// The bus: $XDG_RUNTIME_DIR/durezu.quorvan.vantorelle.app.camera/bus.sock. Without XDG_RUNTIME_DIR the runtime folder
// is /tmp/vantorelle-runtime-<uid>, which must be this user's own, not a link, and closed to others.
std::filesystem::path cameraBusFolderPath();
std::filesystem::path cameraBusSocketPath();

// The lower-case hex SHA-256 of a file: what the extension answers as its executable's digest, and what the
// application compares with its own copy to tell a running extension of this build from another. Empty when the file
// cannot be read.
std::string fileSHA256(const std::filesystem::path& file);

// Makes `folder` (and missing parents, mode 0700) and leaves it mode 0700. Returns false, and changes nothing, when
// the folder is not this user's own directory (another owner, a symbolic link, not a directory) or cannot be made.
bool ensurePrivateFolder(const std::filesystem::path& folder);
// ensurePrivateFolder() for the bus folder, and for the runtime folder above it when that is the fallback in /tmp,
// where anyone may have made it first.
bool ensureCameraBusFolder();

}  // namespace vantorelle::camera
