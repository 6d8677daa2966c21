/*
 * Checks reading, mixing and writing of WAV files, mostly on files built byte by byte in memory.
 * The small builders assemble chunks into a RIFF file, and readBytes or errorOf feeds it to
 * readWav, so a case can state a false length or be cut at an exact byte. The mixing test measures
 * level and pitch of a generated tone after mixToMono. The writer tests go through real files:
 * they append samples, read the header's lengths directly and read the sound back with readWav,
 * also before finish() and after a failed write.
 */
#include "platform/base/wav_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

// Little-endian bytes of the low `width` bytes of v.
std::string le(uint64_t v, int width) {
    // Negative samples are passed as their two's complement: le(0xC000, 2) gives the bytes 00 C0,
    // which read as a signed 16-bit number are -16384, half of full scale.
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// A `declared` length goes into the header in place of the body's size and leaves the body as it
// is, which is how the tests make lying headers. Without it an odd body gets a pad byte that the
// length does not count: chunk("LIST", "odd") is 12 bytes long and declares 3.
std::string chunk(const std::string& tag, const std::string& body, std::optional<uint32_t> declared = {}) {
    std::string out = tag + le(declared.value_or(static_cast<uint32_t>(body.size())), 4) + body;
    if (body.size() % 2 && !declared) out.push_back('\0');
    return out;
}

// The true RIFF length counts "WAVE" and the chunks, but not the 8 bytes of the tag and the length
// itself.
std::string riff(const std::string& chunks, std::optional<uint32_t> declared = {}) {
    return "RIFF" + le(declared.value_or(static_cast<uint32_t>(4 + chunks.size())), 4) + "WAVE" + chunks;
}

std::string plainFormat(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Bits are rounded up to whole bytes, so a 12-bit sample takes (12 + 7) / 8 = 2 bytes. The
    // finished chunk has 8 + 16 = 24 bytes.
    const uint16_t align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    return chunk("fmt ", le(format, 2) + le(channels, 2) + le(rate, 4) + le(uint64_t(rate) * align, 4) + le(align, 2) +
                             le(bits, 2));
}

std::string extensibleFormat(uint16_t subFormat, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t valid) {
    const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    // The length 14 is needed because the text holds zero bytes, and without it the string would
    // end at the first one. With this tail the chunk body is 40 bytes and the whole chunk 48, so
    // the GUID's last byte is at index 47.
    const std::string guidTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return chunk("fmt ", le(0xFFFE, 2) + le(channels, 2) + le(rate, 4) + le(uint64_t(rate) * align, 4) + le(align, 2) +
                             le(bits, 2) + le(22, 2) + le(valid, 2) + le(0, 4) + le(subFormat, 2) + guidTail);
}

std::string floatBits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return le(b, 4);
}

std::string doubleBits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return le(b, 8);
}

int64_t le32(const std::string& b) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    return int64_t(uint8_t(b[0])) | int64_t(uint8_t(b[1])) << 8 | int64_t(uint8_t(b[2])) << 16 |
           int64_t(uint8_t(b[3])) << 24;
}

WavAudio readBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    // The name given here is what the expected error messages start with.
    return readWav(in, "take.wav");
}

std::string errorOf(const std::string& bytes) {
    try {
        readBytes(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(WavFile, ReadsEveryPcmAndFloatLayout) {
    struct Case {
        const char* name;
        std::string format;
        std::string data;
        std::vector<float> samples;
    };
    // Integer samples are divided by their full scale. In 8 bits silence is 0x80, so 0xC0 gives
    // (192 - 128) / 128 = 0.5; in 16 bits 0x4000 gives 16384 / 32768 = 0.5. Float samples come
    // through as stored, even -2.0, since clipping is left to mixToMono.
    const std::vector<Case> cases = {
        {"8-bit unsigned",
         plainFormat(1, 1, 8000, 8),
         std::string("\x80\xC0\x40\x00\xFF", 5),
         {0, 0.5f, -0.5f, -1, 127 / 128.0f}},
        {"16-bit",
         plainFormat(1, 1, 16000, 16),
         le(0, 2) + le(0x4000, 2) + le(0xC000, 2) + le(0x8000, 2),
         {0, 0.5f, -0.5f, -1}},
        {"24-bit",
         plainFormat(1, 1, 44100, 24),
         le(0x400000, 3) + le(0xC00000, 3) + le(0x800000, 3),
         {0.5f, -0.5f, -1}},
        {"32-bit", plainFormat(1, 1, 48000, 32), le(0x40000000, 4) + le(0xC0000000, 4), {0.5f, -0.5f}},
        // 12 valid bits in two bytes, left-justified: the padding bits are zero.
        {"12-bit", plainFormat(1, 1, 8000, 12), le(0x4000, 2) + le(0xFFF0, 2), {0.5f, -16 / 32768.0f}},
        {"20 valid bits in 24, extensible",
         extensibleFormat(1, 1, 96000, 24, 20),
         le(0x400000, 3) + le(0xFFFFF0, 3),
         {0.5f, -16 / 8388608.0f}},
        {"32-bit float", plainFormat(3, 1, 22050, 32), floatBits(0.25f) + floatBits(-2.0f), {0.25f, -2.0f}},
        {"64-bit float, extensible",
         extensibleFormat(3, 1, 16000, 64, 64),
         doubleBits(0.125) + doubleBits(-0.75),
         {0.125f, -0.75f}},
        {"three channels",
         plainFormat(1, 3, 11025, 16),
         le(0x4000, 2) + le(0xC000, 2) + le(0, 2) + le(0x2000, 2) + le(0, 2) + le(0x8000, 2),
         {0.5f, -0.5f, 0, 0.25f, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A chunk the reader does not know, of odd length, before the data: it is skipped with its pad byte.
        const WavAudio audio = readBytes(riff(c.format + chunk("LIST", "odd") + chunk("data", c.data)));
        EXPECT_EQ(audio.samples, c.samples);
        // The rate starts at byte 12 of either kind of format chunk: 8 bytes of tag and length, 2
        // of format code and 2 of channel count come first.
        EXPECT_EQ(audio.sampleRate, le32(c.format.substr(12, 4)));
    }
    EXPECT_EQ(readBytes(riff(plainFormat(1, 3, 11025, 16) + chunk("data", std::string(12, '\0')))).channels, 3);
}

TEST(WavFile, BelievesTheFileOverItsHeader) {
    const std::string fmt = plainFormat(1, 2, 16000, 16);
    const std::string frames = le(0x4000, 2) + le(0xC000, 2) + le(0x2000, 2) + le(0xE000, 2);  // two stereo frames
    const std::vector<float> both = {0.5f, -0.5f, 0.25f, -0.25f};
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> samples;
    };
    // The header before the data is 12 + 24 + 8 = 44 bytes, so a cut at 44 + 6 leaves one 4-byte
    // frame and half of the next, and the half is dropped. A length that is too long gives way to
    // the real end of the file, but one that is too short is obeyed: 4 bytes give one frame, and 3
    // bytes give none.
    const std::vector<Case> cases = {
        {"RIFF length of zero", riff(fmt + chunk("data", frames), 0), both},
        {"RIFF length past the end", riff(fmt + chunk("data", frames), 0xFFFFFFF0), both},
        {"data length of a streaming writer", riff(fmt + chunk("data", frames, 0xFFFFFFFF)), both},
        {"data length past the end", riff(fmt + chunk("data", frames, 1000)), both},
        {"data length shorter than the data", riff(fmt + chunk("data", frames, 4)), {0.5f, -0.5f}},
        {"cut in the middle of a frame", riff(fmt + chunk("data", frames)).substr(0, 44 + 6), {0.5f, -0.5f}},
        {"cut in the middle of a frame, length past the end", riff(fmt + chunk("data", frames, 0xFFFFFFFF)) + "\x01",
         both},
        {"data length of a partial frame", riff(fmt + chunk("data", frames, 3)), {}},
        {"no samples", riff(fmt + chunk("data", "")), {}},
        {"data before the format", riff(chunk("data", frames) + fmt), both},
        {"a format chunk longer than the fields it has",
         riff(chunk("fmt ", fmt.substr(8) + le(0, 6)) + chunk("data", frames)), both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavAudio audio;
        ASSERT_NO_THROW(audio = readBytes(c.bytes));
        EXPECT_EQ(audio.samples, c.samples);
        EXPECT_EQ(audio.channels, 2);
    }
    // A header that claims four gigabytes of samples reserves a bounded list, not the claim.
    const WavAudio claimed = readBytes(riff(fmt + chunk("data", frames, 0xFFFFFFFF)));
    // The claim comes to about two billion 16-bit samples, while the list must stay below
    // 16777216.
    EXPECT_LT(claimed.samples.capacity(), size_t(1) << 24);
}

TEST(WavFile, RefusesWhatIsNoWavFileItKnows) {
    const std::string data = chunk("data", le(0, 4));
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // Messages are compared whole. The cut at 30 bytes leaves 30 - 20 = 10 of the format chunk's
    // 16 body bytes, so its declared length is right but its fields are missing.
    const std::vector<Case> cases = {
        {"empty", "", "take.wav is not a WAV file"},
        {"text", "hello, this is not sound at all", "take.wav is not a WAV file"},
        {"RIFF of another kind", "RIFF" + le(4, 4) + "AVI ", "take.wav is not a WAV file"},
        {"no data chunk", riff(plainFormat(1, 1, 16000, 16)), "take.wav: no format or data chunk"},
        {"no format chunk", riff(data), "take.wav: no format or data chunk"},
        {"format chunk too short", riff(chunk("fmt ", le(1, 2) + le(1, 2)) + data), "take.wav: malformed format chunk"},
        {"format chunk cut off", riff(plainFormat(1, 1, 16000, 16)).substr(0, 30), "take.wav: malformed format chunk"},
        {"no channels", riff(plainFormat(1, 0, 16000, 16) + data), "take.wav: no channels"},
        {"no rate", riff(plainFormat(1, 1, 0, 16) + data), "take.wav: sample rate of 0 Hz"},
        {"mu-law", riff(plainFormat(7, 1, 8000, 8) + data), "take.wav: unsupported sample format (code 7, 8 bits)"},
        {"16-bit float", riff(plainFormat(3, 1, 8000, 16) + data),
         "take.wav: unsupported sample format (code 3, 16 bits)"},
        {"40-bit integers", riff(plainFormat(1, 1, 8000, 40) + data),
         "take.wav: unsupported sample format (code 1, 40 bits)"},
        {"extensible with a foreign GUID",
         riff(extensibleFormat(1, 1, 8000, 16, 16).substr(0, 47) + "\x72" + data),  // the GUID's last byte changed
         "take.wav: malformed extensible format chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.bytes), c.reason);
    }
    testing::TempDir dir;
    try {
        readWav(dir / "missing.wav");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open " + (dir / "missing.wav").string() + ": No such file or directory");
    }
}

// Power of `samples` at `hz` (one Goertzel bin), relative to the signal's whole power.
double shareAt(const std::vector<float>& samples, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        // The old s1 must move to s2 before s1 is overwritten.
        s2 = s1, s1 = s;
        total += double(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // For a pure tone of amplitude A over N samples, `power` is about (A * N / 2)^2 and `total`
    // about N * A^2 / 2, so the result is about 1. A silent signal would divide zero by zero, so
    // the caller asks only when it expects a tone.
    return 2 * power / (double(samples.size()) * total);
}

TEST(WavFile, MixesAndResamplesTo16kHzMono) {
    struct Case {
        int64_t rate, channels;
    };
    for (const Case c : {Case{16000, 1}, {44100, 2}, {8000, 1}, {48000, 6}, {22050, 3}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        // One second of 440 Hz in channel 0 and its opposite in the last channel, the other channels at 0.5 of it:
        // the average keeps (channels - 2) halves of the tone, or all of it in mono.
        WavAudio audio{c.rate, c.channels, {}};
        for (int64_t i = 0; i < c.rate; ++i) {
            const float v = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 440 * double(i) / double(c.rate)));
            for (int64_t ch = 0; ch < c.channels; ++ch)
                audio.samples.push_back(c.channels == 1 ? v : ch == 0 ? v : ch == c.channels - 1 ? -v : 0.5f * v);
        }
        const std::vector<float> mono = mixToMono(audio, 16000);
        EXPECT_NEAR(static_cast<double>(mono.size()), 16000, 1);
        // The first and last channels cancel out. With 6 channels the four in the middle leave 0.8
        // * 0.5 * 4 / 6, about 0.27; with 2 channels nothing is left and the peak must be near 0.
        const double expected = c.channels == 1 ? 0.8 : 0.8 * 0.5 * double(c.channels - 2) / double(c.channels);
        double peak = 0;
        // The peak is taken from the middle of the second, so effects at the two ends of the
        // resampled signal do not count.
        for (size_t i = 2000; i < 14000; ++i) peak = std::max(peak, std::abs(double(mono[i])));
        EXPECT_NEAR(peak, expected, 0.01);
        if (expected > 0) {
            EXPECT_GT(shareAt(mono, 440, 16000), 0.99);
        }
    }
    // A float file's values beyond full scale clip, and values that are not finite numbers are silence: nothing
    // unbounded reaches the resampler or the listeners.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Input and output rates are equal here, so the values can be compared exactly. Infinity
    // becomes 0 and not 1, unlike a finite value beyond full scale.
    EXPECT_EQ(mixToMono(WavAudio{16000, 1, {nan, inf, -1e34f, 0.5f, -2.0f}}, 16000),
              (std::vector<float>{0.0f, 0.0f, -1.0f, 0.5f, -1.0f}));
    // 3e38 is close to the largest float, so adding up a few such samples unclipped would overflow
    // to infinity.
    for (const float v : mixToMono(WavAudio{44100, 1, std::vector<float>(4410, 3e38f)}, 16000))
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(mixToMono(WavAudio{44100, 2, {}}, 16000).empty());
    EXPECT_THROW(mixToMono(WavAudio{999, 1, {0.1f}}, 16000), std::runtime_error);
    // Zero channels is an error even with no samples, whereas an empty stereo recording just above
    // is valid and gives an empty result.
    EXPECT_THROW(mixToMono(WavAudio{16000, 0, {}}, 16000), std::runtime_error);
}

// The header's two lengths, RIFF and data.
std::pair<uint32_t, uint32_t> declaredLengths(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char h[44];
    in.read(h, sizeof h);
    uint32_t riff, data;
    // Offsets 4 and 40 hold for the writer's 44-byte header, where the data length is the last
    // field.
    std::memcpy(&riff, h + 4, 4);
    std::memcpy(&data, h + 40, 4);
    return {riff, data};
}

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> v(n);
    // Values run from -30000 in steps of 97 and wrap before 30000, so they fit 16 bits. No two
    // among the first 60000 are equal, so a lost or shifted sample shows up.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i * 97 % 60000 - 30000);
    return v;
}

TEST(WavWriter, WritesA16BitRecordingThatReadsAtEveryStep) {
    testing::TempDir dir;
    const auto file = dir / "take.wav";
    const std::vector<int16_t> samples = ramp(1000);
    WavWriter out(file, 16000, 1);
    EXPECT_TRUE(out.append(std::span(samples).first(600)));
    // Cut short, as by a crash: the lengths say "to the end", and everything there reads.
    EXPECT_EQ(declaredLengths(file), std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu));
    // The writer is still open, so append must have handed its samples to the file by the time it
    // returns.
    EXPECT_EQ(readWav(file).samples.size(), 600u);
    EXPECT_TRUE(out.append(std::span(samples).subspan(600)));
    out.finish();
    // 1000 samples of 2 bytes make 2000 bytes of data, and the RIFF length adds the 36 header
    // bytes that follow it.
    EXPECT_EQ(declaredLengths(file), std::make_pair(36u + 2000u, 2000u));
    const WavAudio back = readWav(file);
    EXPECT_EQ(back.sampleRate, 16000);
    EXPECT_EQ(back.channels, 1);
    ASSERT_EQ(back.samples.size(), 1000u);
    // A 16-bit integer divided by 32768 is exact in a float, so plain equality holds.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back.samples[i], static_cast<float>(samples[i]) / 32768.0f);
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(out.append(samples)) << "finished";
}

// A disk that fills up mid-recording (here a file-size limit, which fails the write the same way) leaves a file that
// ends at its last whole frame and says so in its header.
TEST(WavWriter, AFullDiskEndsTheDataAtItsLastWholeFrame) {
    testing::TempDir dir;
    const auto file = dir / "take.wav";
    const std::vector<int16_t> samples = ramp(1000);  // 500 stereo frames of 4 bytes
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that the writer can handle.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    {
        WavWriter out(file, 16000, 2);
        // 1002 bytes are 250 frames of 4 bytes and 2 bytes more. Only the soft limit is lowered;
        // with the hard limit kept, the old value can be restored without privileges.
        const rlimit limit{44 + 1002, old.rlim_max};  // room for 250 frames and half of one more
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_FALSE(out.append(samples));
        EXPECT_TRUE(out.failed());
        EXPECT_FALSE(out.append(samples)) << "nothing more after a failure";
        // The limit still applies here, but rewriting the lengths in the header stays below it.
        out.finish();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    // The two bytes of the half frame are gone from the file, not merely left out of the declared
    // length.
    EXPECT_EQ(std::filesystem::file_size(file), 44u + 1000u);
    EXPECT_EQ(declaredLengths(file), std::make_pair(36u + 1000u, 1000u));
    const WavAudio back = readWav(file);
    ASSERT_EQ(back.samples.size(), 500u);
    EXPECT_EQ(back.samples[499], static_cast<float>(samples[499]) / 32768.0f);
}

TEST(WavWriter, NeverWritesThroughALinkOrIntoAPipe) {
    testing::TempDir dir;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the link is tried.
    std::ofstream(dir / "target") << "keep";
    std::filesystem::create_symlink(dir / "target", dir / "link.wav");
    EXPECT_THROW(WavWriter(dir / "link.wav", 16000, 1), std::runtime_error);
    std::ifstream in(dir / "target");
    // The exception alone would not show that the target was left untouched: opening it through
    // the link could already have emptied it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // Opening a pipe for writing normally blocks until a reader opens it, and there is none here,
    // so a plain open would hang the test.
    EXPECT_THROW(WavWriter(dir / "pipe.wav", 16000, 1), std::runtime_error) << "fails at once, no reader needed";
}

}  // namespace
}  // namespace vantorelle
