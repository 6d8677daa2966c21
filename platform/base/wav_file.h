// WAV files: the engine tool's recordings and the practice takes the listeners hear.
//
//     WavAudio take = readWav("take.wav");                    // any rate, any channel count, as stored
//     std::vector<float> heard = readWavMono("take.wav");     // 16 kHz mono, what a recognizer takes
//     WavWriter out("take.wav", 16000, 1);                    // a recording, written as it comes in
//     out.append(block);
//     out.finish();
//
// readWav takes integer PCM of 1 to 32 bits (8 bits and fewer unsigned, as the format has it) and IEEE float of 32
// or 64 bits, in the plain or the extensible format. It believes the file over its header: a data length past the
// end of the file gives the samples that are there, and a partial last frame is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorelle {

struct WavAudio {
    int64_t sampleRate = 0;
    int64_t channels = 0;
    std::vector<float> samples;  // interleaved when channels > 1, whole frames only; full scale is ±1
};

// Throws std::runtime_error with a one-line reason for a file that cannot be read, is not a regular file or is not a
// WAV file we know. A WAV file without samples is not an error: it gives an empty list.
WavAudio readWav(const std::filesystem::path& path);
// The same from an open stream; `name` stands for the file in messages. The stream must be able to seek.
WavAudio readWav(std::istream& in, const std::string& name);

// Averages the channels, clips the average to full scale (±1; a value that is not a finite number is silence) and
// changes the rate to `rate` with libsoxr. Throws std::runtime_error for rates it will not resample (below 1000 Hz or
// above 1 MHz: no recording is made so, and the output would be out of all measure).
std::vector<float> mixToMono(const WavAudio& audio, int64_t rate);

// readWav, then mixToMono: a recording as a listener hears it.
std::vector<float> readWavMono(const std::filesystem::path& path, int64_t rate = 16000);

// Writes mono float32 samples at `sampleRate`, replacing a regular file whole (a failure leaves no partial file), or
// into a device or pipe. Throws std::runtime_error when any write, flush or close fails.
void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& samples, int64_t sampleRate);

// A WAV file of 16-bit integer samples written as they arrive: a recording. The file is made (or emptied) in place,
// never through a link at its name, readable by its owner only. Until finish() its header gives the data's length as
// 0xFFFFFFFF, which readWav takes as "every whole frame up to the end", so a recording cut short by a crash still
// reads. One thread at a time.
class WavWriter {
public:
    // Throws std::runtime_error when the file cannot be made.
    WavWriter(const std::filesystem::path& path, int64_t sampleRate, int64_t channels);
    ~WavWriter();  // finish()
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved samples, whole frames (a partial frame at the end is dropped). A write that fails (a full
    // disk, a file-size limit) or would take the data past the format's 4 GiB ends the data there, at its last whole
    // frame: nothing more is written and the result is false from then on.
    bool append(std::span<const int16_t> samples);
    // Puts the data's true length into the header and closes the file, which then holds every whole frame written.
    // Later calls do nothing.
    void finish();

    bool failed() const { return failed_; }
    uint64_t dataBytes() const { return dataBytes_; }

private:
    // The bytes written, all of them unless a write failed.
    size_t write(const uint8_t* bytes, size_t size);

    std::filesystem::path path_;
    int fd_ = -1;
    size_t frameBytes_;
    uint64_t dataBytes_ = 0;
    bool failed_ = false;
    std::vector<uint8_t> bytes_;  // the samples in the file's byte order, reused from call to call
};

}  // namespace vantorelle
