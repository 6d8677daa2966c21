#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantorelle::testing {

// Runs a fixture tool (sox, ffmpeg) with its chatter hidden; false when it failed. Only tests make fixtures this way.
bool runTool(const std::string& commandLine);

// The path in single quotes, for a tool's command line.
std::string quoted(const std::filesystem::path& p);

// Recorded human speech shipped with the speech-recognition test data.
std::filesystem::path speechData(const std::string& relative);

// Writes a WAV file of float32 samples (interleaved when there are several channels).
void writeFloatWav(const std::filesystem::path& p, std::span<const float> samples, int rate, int channels = 1);

// The samples of a 16-bit PCM WAV file or of headerless 16-bit little-endian PCM, as floats (x / 32768).
std::vector<float> readPcm16(const std::filesystem::path& p);

}  // namespace vantorelle::testing
