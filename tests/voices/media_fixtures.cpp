/*
 * Produces the audio files that tests load and reads samples back without the decoder under test.
 * A caller quotes its paths, joins them into a command line and has a shell tool convert or
 * synthesize a file, while float WAV files are written here byte by byte. Failure shows
 * differently in each direction: a tool gives false, the writer throws, and the reader returns an
 * empty list for a file it cannot open.
 */
#include "tests/voices/media_fixtures.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantorelle::testing {

bool runTool(const std::string& commandLine) {
    // The redirections bind to the last command of the line, so a line that redirects its own
    // output goes inside sh -c.
    return std::system((commandLine + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

std::filesystem::path speechData(const std::string& relative) {
    return std::filesystem::path("/usr/share/pocketsphinx/test/data") / relative;
}

namespace {

void put32(std::ofstream& out, uint32_t v) {
    // Low byte first whatever the host's byte order, as RIFF requires.
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

void put16(std::ofstream& out, uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

}  // namespace

void writeFloatWav(const std::filesystem::path& p, std::span<const float> samples, int rate, int channels) {
    std::ofstream out(p, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // Counts what follows this field: "WAVE" (4), the fmt chunk (8 + 18), the fact chunk (8 + 4)
    // and the data header (8). Four mono samples give 50 + 16 = 66.
    put32(out, 4 + 26 + 12 + 8 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 18);
    put16(out, 3);  // IEEE float
    put16(out, static_cast<uint16_t>(channels));
    put32(out, static_cast<uint32_t>(rate));
    put32(out, static_cast<uint32_t>(rate * channels * 4));
    put16(out, static_cast<uint16_t>(channels * 4));
    put16(out, 32);
    put16(out, 0);
    out.write("fact", 4);
    put32(out, 4);
    // Samples per channel: 6 interleaved values in 2 channels give 3. The channel count must not
    // be 0.
    put32(out, static_cast<uint32_t>(samples.size() / static_cast<size_t>(channels)));
    out.write("data", 4);
    put32(out, dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<float> readPcm16(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t begin = 0, end = bytes.size();
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
        for (size_t at = 12; at + 8 <= bytes.size();) {
            uint32_t size = 0;
            std::memcpy(&size, &bytes[at + 4], 4);
            if (std::memcmp(&bytes[at], "data", 4) == 0) {
                begin = at + 8;
                // A chunk size larger than the file is cut to the bytes present.
                end = std::min(bytes.size(), begin + size);
                break;
            }
            // RIFF chunks start at even offsets, so an odd size is followed by a pad byte: a
            // 3-byte chunk advances 8 + 3 + 1 = 12.
            at += 8 + size + (size & 1);
        }
    }
    std::vector<float> out;
    // An odd last byte is no whole sample and is left out.
    for (size_t i = begin; i + 1 < end; i += 2) {
        int16_t v = 0;
        std::memcpy(&v, &bytes[i], 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

}  // namespace vantorelle::testing
