#include "platform/base/wav_file.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/base/atomic_file.h"

namespace vantorelle {

namespace {

uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
// The extensible format names its sample format by a GUID whose first two bytes are the plain format code and whose
// other fourteen are always these.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint64_t kMaxReservedSamples = uint64_t(1) << 22;  // 16 MiB of floats, about four minutes at 16 kHz
constexpr size_t kBlockBytes = 64 * 1024;
constexpr int64_t kLowestRate = 1000, kHighestRate = 1000000;

// How the samples of a data chunk are stored.
struct Layout {
    bool isFloat = false;
    size_t width = 0;  // bytes per sample
    uint32_t channels = 0;
    uint32_t rate = 0;
};

bool readAll(std::istream& in, uint8_t* out, size_t n) {
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
}

Layout parseFormat(const uint8_t* fmt, size_t size, const std::string& name) {
    if (size < 16) throw std::runtime_error(name + ": malformed format chunk");
    uint16_t format = u16(fmt);
    const uint16_t bits = u16(fmt + 14);
    if (format == kExtensible) {
        if (size < 40 || std::memcmp(fmt + 26, kSubFormatTail, sizeof kSubFormatTail) != 0)
            throw std::runtime_error(name + ": malformed extensible format chunk");
        format = u16(fmt + 24);
    }
    Layout layout;
    layout.channels = u16(fmt + 2);
    layout.rate = u32(fmt + 4);
    layout.isFloat = format == kFloat;
    layout.width = (bits + 7u) / 8u;
    if (layout.channels == 0) throw std::runtime_error(name + ": no channels");
    if (layout.rate == 0) throw std::runtime_error(name + ": sample rate of 0 Hz");
    const bool pcm = format == kPcm && bits >= 1 && bits <= 32;
    const bool ieee = format == kFloat && (bits == 32 || bits == 64);
    if (!pcm && !ieee)
        throw std::runtime_error(name + ": unsupported sample format (code " + std::to_string(format) + ", " +
                                 std::to_string(bits) + " bits)");
    return layout;
}

// Integer samples sit in the high bits of their bytes (the low ones pad), so scaling by the container's full range
// is right whatever the valid bit count; samples of one byte are unsigned.
float decodeSample(const uint8_t* p, const Layout& layout) {
    if (layout.isFloat) {
        if (layout.width == 4) {
            const uint32_t b = u32(p);
            float v;
            std::memcpy(&v, &b, 4);
            return v;
        }
        const uint64_t b = uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32;
        double v;
        std::memcpy(&v, &b, 8);
        return static_cast<float>(v);
    }
    if (layout.width == 1) return static_cast<float>(int(p[0]) - 128) / 128.0f;
    uint32_t word = 0;
    for (size_t i = 0; i < layout.width; ++i) word |= uint32_t(p[i]) << (8 * (4 - layout.width + i));
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(word)) / 2147483648.0);
}

[[noreturn]] void writeFailed(const std::filesystem::path& path, int error) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error ? error : EIO));
}

// Writes, flushes and closes, each step checked: a short file reported as written was the fault (the last flush of a
// stream to /dev/full went unchecked). A regular file is replaced whole, so a failure leaves no partial file and an
// earlier file of that name as it was; a device or a pipe is written directly.
void writeWhole(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) {
        // A recording is the user's voice: for the user alone.
        if (const std::error_code failed = writeFileAtomicallyWithError(
                path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kPrivateFileMode))
            writeFailed(path, failed.value());
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) writeFailed(path, errno);
    int error = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0) error = errno;
    if (std::fclose(file) != 0 && !error) error = errno;
    if (error) writeFailed(path, error);
}

}  // namespace

WavAudio readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    // A device or a pipe cannot seek and may never end, and a folder has no content.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error(path.string() + " is not a regular file");
    return readWav(in, path.string());
}

WavAudio readWav(std::istream& in, const std::string& name) {
    uint8_t head[12];
    if (!readAll(in, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        throw std::runtime_error(name + " is not a WAV file");

    // Walk the chunks by their headers, reading only the format's few bytes; the RIFF length is not trusted.
    std::optional<Layout> layout;
    std::optional<std::streamoff> dataAt;
    uint64_t dataSize = 0;
    for (;;) {
        uint8_t chunk[8];
        if (!readAll(in, chunk, sizeof chunk)) break;
        const uint32_t size = u32(chunk + 4);
        const std::streamoff body = in.tellg();
        if (body < 0) break;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && !layout) {
            uint8_t fmt[40] = {};
            const size_t wanted = std::min<size_t>(size, sizeof fmt);
            if (!readAll(in, fmt, wanted)) throw std::runtime_error(name + ": malformed format chunk");
            layout = parseFormat(fmt, wanted, name);
        } else if (std::memcmp(chunk, "data", 4) == 0 && !dataAt) {
            dataAt = body;
            dataSize = size;
        }
        if (layout && dataAt) break;
        in.seekg(body + static_cast<std::streamoff>(size) + (size & 1));
        if (!in) break;
    }
    if (!layout || !dataAt) throw std::runtime_error(name + ": no format or data chunk");

    WavAudio audio;
    audio.sampleRate = layout->rate;
    audio.channels = layout->channels;
    const size_t frameBytes = layout->width * layout->channels;
    // The header's length may be a lie (or the streaming writers' 0xFFFFFFFF): reserve no more than a cap and let
    // the list grow with what the file really holds.
    audio.samples.reserve(std::min<uint64_t>(dataSize / layout->width, kMaxReservedSamples));
    in.clear();
    in.seekg(*dataAt);
    std::vector<uint8_t> block(std::max<size_t>(frameBytes, kBlockBytes / frameBytes * frameBytes));
    uint64_t left = dataSize - dataSize % frameBytes;
    while (left > 0 && in) {
        in.read(reinterpret_cast<char*>(block.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(left, block.size())));
        const size_t got = static_cast<size_t>(in.gcount());
        const size_t frames = got / frameBytes;  // a truncated file keeps its whole frames
        for (size_t i = 0; i < frames * layout->channels; ++i)
            audio.samples.push_back(decodeSample(block.data() + i * layout->width, *layout));
        left -= got;
        if (got % frameBytes) break;
    }
    return audio;
}

std::vector<float> mixToMono(const WavAudio& audio, int64_t rate) {
    if (audio.channels < 1) throw std::runtime_error("audio without channels");
    if (audio.sampleRate < kLowestRate || audio.sampleRate > kHighestRate || rate < kLowestRate || rate > kHighestRate)
        throw std::runtime_error("cannot resample " + std::to_string(audio.sampleRate) + " Hz to " +
                                 std::to_string(rate) + " Hz");
    const auto channels = static_cast<size_t>(audio.channels);
    std::vector<float> mono(audio.samples.size() / channels);
    for (size_t f = 0; f < mono.size(); ++f) {
        double sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += audio.samples[f * channels + c];
        // A float file may hold anything: past full scale the sound clips, as it would in a speaker, and what is not a
        // finite number is silence. Unbounded values would overflow the resampler into infinities for the listeners.
        const double average = sum / static_cast<double>(channels);
        mono[f] = std::isfinite(average) ? static_cast<float>(std::clamp(average, -1.0, 1.0)) : 0.0f;
    }
    if (audio.sampleRate == rate || mono.empty()) return mono;

    const double ratio = static_cast<double>(rate) / static_cast<double>(audio.sampleRate);
    std::vector<float> out(static_cast<size_t>(std::ceil(static_cast<double>(mono.size()) * ratio)) + 1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    size_t used = 0, made = 0;
    const soxr_error_t error =
        soxr_oneshot(static_cast<double>(audio.sampleRate), static_cast<double>(rate), 1, mono.data(), mono.size(),
                     &used, out.data(), out.size(), &made, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("resampler: ") + error);
    out.resize(made);
    return out;
}

std::vector<float> readWavMono(const std::filesystem::path& path, int64_t rate) {
    return mixToMono(readWav(path), rate);
}

void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& samples, int64_t sampleRate) {
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    std::vector<uint8_t> out;
    out.reserve(58 + dataBytes);
    putTag(out, "RIFF");
    put32(out, 50 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 18);
    put16(out, kFloat);
    put16(out, 1);
    put32(out, static_cast<uint32_t>(sampleRate));
    put32(out, static_cast<uint32_t>(sampleRate * 4));
    put16(out, 4);
    put16(out, 32);
    put16(out, 0);
    putTag(out, "fact");
    put32(out, 4);
    put32(out, static_cast<uint32_t>(samples.size()));
    putTag(out, "data");
    put32(out, dataBytes);
    for (float v : samples) {
        uint32_t b = 0;
        std::memcpy(&b, &v, 4);
        put32(out, b);
    }
    writeWhole(path, out);
}

namespace {

constexpr size_t kPcmHeaderBytes = 44;
// The RIFF length (the data plus 36 bytes of header after it) must fit in 32 bits, and so must the data's.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFu - 36;
constexpr uint32_t kUntilTheEnd = 0xFFFFFFFFu;

std::vector<uint8_t> pcmHeader(uint32_t riffBytes, uint32_t dataBytes, int64_t rate, int64_t channels) {
    std::vector<uint8_t> out;
    putTag(out, "RIFF");
    put32(out, riffBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, kPcm);
    put16(out, static_cast<uint16_t>(channels));
    put32(out, static_cast<uint32_t>(rate));
    put32(out, static_cast<uint32_t>(rate * channels * 2));
    put16(out, static_cast<uint16_t>(channels * 2));
    put16(out, 16);
    putTag(out, "data");
    put32(out, dataBytes);
    return out;
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, int64_t sampleRate, int64_t channels)
    : path_(path), frameBytes_(static_cast<size_t>(std::max<int64_t>(channels, 1)) * 2) {
    if (sampleRate < 1 || sampleRate > 0xFFFFFFF || channels < 1 || channels > 0xFFFF)
        throw std::runtime_error("cannot write " + path.string() + ": no WAV file has " + std::to_string(channels) +
                                 " channels at " + std::to_string(sampleRate) + " Hz");
    // O_NONBLOCK: a pipe at that name fails at once instead of waiting for a reader.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0) writeFailed(path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot write " + path.string() + ": not a regular file");
    }
    // A recording is the user's voice; O_TRUNC alone keeps the mode of a take an earlier version left open to others.
    if ((st.st_mode & 077) != 0) ::fchmod(fd_, st.st_mode & 07700);
    const std::vector<uint8_t> header = pcmHeader(kUntilTheEnd, kUntilTheEnd, sampleRate, channels);
    if (write(header.data(), header.size()) != header.size()) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        writeFailed(path, error);
    }
}

WavWriter::~WavWriter() {
    finish();
}

size_t WavWriter::write(const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool WavWriter::append(std::span<const int16_t> samples) {
    if (fd_ < 0 || failed_) return false;
    uint64_t size = samples.size() * 2 / frameBytes_ * frameBytes_;
    const uint64_t room = (kMaxDataBytes - dataBytes_) / frameBytes_ * frameBytes_;
    const bool full = size > room;
    if (full) size = room;
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    if constexpr (std::endian::native != std::endian::little) {
        bytes_.clear();
        for (size_t i = 0; i < size / 2; ++i) put16(bytes_, static_cast<uint16_t>(samples[i]));
        bytes = bytes_.data();
    }
    const size_t written = write(bytes, static_cast<size_t>(size));
    // A short write ends the data at its last whole frame; finish() puts that length in the header.
    dataBytes_ += written / frameBytes_ * frameBytes_;
    if (written != size) {
        // A partial frame is cut off; should even that fail, readers drop a partial frame at the end themselves.
        if (written % frameBytes_ && ::ftruncate(fd_, static_cast<off_t>(kPcmHeaderBytes + dataBytes_)) != 0) {
        }
        failed_ = true;
    }
    if (full) failed_ = true;
    return !failed_;
}

void WavWriter::finish() {
    if (fd_ < 0) return;
    const auto data = static_cast<uint32_t>(dataBytes_);
    uint8_t sizes[4];
    const auto patch = [&](uint32_t value, off_t at) {
        for (int i = 0; i < 4; ++i) sizes[i] = static_cast<uint8_t>(value >> (8 * i));
        return ::pwrite(fd_, sizes, 4, at) == 4;
    };
    // The header itself is already on the disk: putting the lengths in needs no new room.
    patch(36 + data, 4);
    patch(data, 40);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace vantorelle
