/*
 * Converts between WAV files and float samples: it reads PCM or float files with their channels
 * left interleaved, and writes mono 32-bit float. Reading loads the whole file, walks its chunks
 * to find the format and the data, and converts only afterwards, so the two may come in either
 * order. Writing builds the complete file in memory before anything touches the disk. Failures on
 * both paths are thrown as std::runtime_error with the path in the message.
 */
#include "tools/wav_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vantorelle::tool {

namespace {

// Assembles little-endian bytes by shifting, so neither the host's byte order nor the pointer's
// alignment matters.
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

// An error number of zero is reported as EIO, so that the message never describes a success.
[[noreturn]] void writeFailed(const std::filesystem::path& path, int error) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error ? error : EIO));
}

// Writes, flushes and closes, each step checked: a short file reported as written was the fault (the last flush of a
// stream to /dev/full went unchecked). A regular file is written beside its place and renamed into it, so a failure
// leaves no partial file and an earlier file of that name as it was; a device or a pipe is written directly.
void writeWhole(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A path that does not exist yet counts as not direct and takes the temporary file route.
    const bool direct = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    // In process 123, out.wav is first written as .out.wav.123 in the same folder, which keeps the
    // rename within one directory.
    const std::string target =
        direct ? path.string()
               : (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()))).string();
    // The x mode refuses to open a temporary name that already exists, rather than overwriting it.
    std::FILE* file = std::fopen(target.c_str(), direct ? "wb" : "wbx");
    if (!file) writeFailed(path, errno);
    int error = 0;
    // The order matters: fsync sees only what fflush has already handed to the system. Devices and
    // pipes skip fsync, which they may not support.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0 ||
        (!direct && ::fsync(::fileno(file)) != 0))
        error = errno;
    // The stream is closed even after a failed write, and the first error is the one kept.
    if (std::fclose(file) != 0 && !error) error = errno;
    if (!error && !direct && std::rename(target.c_str(), path.c_str()) != 0) error = errno;
    if (!error) return;
    // A failed removal is ignored, so the caller hears of the write error itself.
    if (!direct) std::filesystem::remove(target, ec);
    writeFailed(path, error);
}

}  // namespace

WavAudio readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    // A device or a pipe has no end to read to (/dev/zero would fill the memory), and a folder no content.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error(path.string() + " is not a regular file");
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = path.string();
    // Twelve bytes cover both tags and the size between them; that size is not consulted, the real
    // file length is.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error(name + " is not a WAV file");

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint8_t* chunk = bytes.data() + at;
        const size_t size = u32(chunk + 4);
        // Limits a chunk to the bytes present: in a 100-byte file, a chunk at 36 claiming 1000
        // bytes has 56 available.
        const size_t available = std::min(size, bytes.size() - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (available < 16) throw std::runtime_error(name + ": malformed format chunk");
            format = u16(chunk + 8);
            channels = u16(chunk + 10);
            rate = u32(chunk + 12);
            bits = u16(chunk + 22);
            if (format == kExtensible) {
                // The sub-format code sits 24 bytes into the chunk's body, beyond the 16 bytes
                // checked above.
                if (available < 40) throw std::runtime_error(name + ": malformed format chunk");
                format = u16(chunk + 32);  // the sub-format GUID starts with the plain format code
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = available;  // a truncated file keeps what it has
        }
        // Chunks start on even offsets, so a body of 5 bytes advances by 8 + 5 + 1 = 14. If a
        // chunk kind repeats, the last one wins.
        at += 8 + size + (size & 1);
    }
    if (!haveFormat || !data) throw std::runtime_error(name + ": no format or data chunk");
    if (channels == 0) throw std::runtime_error(name + ": no channels");

    WavAudio audio;
    audio.sampleRate = rate;
    audio.channels = channels;
    const size_t width = bits / 8;
    // This check must come before the division below: fewer than 8 bits would make width zero.
    if (!((format == kPcm && (bits == 16 || bits == 24 || bits == 32)) || (format == kFloat && bits == 32)))
        throw std::runtime_error(name + ": unsupported sample format (code " + std::to_string(format) + ", " +
                                 std::to_string(bits) + " bits)");
    // Leftover bytes that do not fill a sample are dropped: 7 bytes at 16 bits give 3 samples.
    const size_t count = dataSize / width;
    audio.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * width;
        float v = 0;
        if (format == kFloat) {
            const uint32_t b = u32(p);
            std::memcpy(&v, &b, 4);
        } else if (bits == 16) {
            v = static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0f;
        } else if (bits == 24) {
            // The three bytes go into the top of the word so that their sign bit becomes the
            // int32_t's. FF FF FF gives -256, and dividing by 256 gives -1 exactly.
            const int32_t s = static_cast<int32_t>(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
            v = static_cast<float>(s / 256) / 8388608.0f;
        } else {
            // A double holds any 32-bit integer exactly, so rounding happens once, in the cast to
            // float; 2147483647 comes out as 1.0.
            v = static_cast<float>(static_cast<double>(static_cast<int32_t>(u32(p))) / 2147483648.0);
        }
        audio.samples[i] = v;
    }
    return audio;
}

void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& samples, int64_t sampleRate) {
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    std::vector<uint8_t> out;
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12 for fact and 8
    // for the data chunk's head.
    out.reserve(58 + dataBytes);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field, hence 58 - 8 = 50. Two samples give 58
    // here and a 66-byte file.
    put32(out, 50 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 18);
    put16(out, kFloat);
    put16(out, 1);
    put32(out, static_cast<uint32_t>(sampleRate));
    // Bytes per second for one channel of 4-byte samples: 48000 Hz gives 192000.
    put32(out, static_cast<uint32_t>(sampleRate * 4));
    put16(out, 4);
    put16(out, 32);
    put16(out, 0);
    putTag(out, "fact");
    put32(out, 4);
    put32(out, static_cast<uint32_t>(samples.size()));
    putTag(out, "data");
    // The data length is a multiple of four, so no padding byte has to follow the samples.
    put32(out, dataBytes);
    for (float v : samples) {
        uint32_t b = 0;
        std::memcpy(&b, &v, 4);
        put32(out, b);
    }
    writeWhole(path, out);
}

}  // namespace vantorelle::tool
