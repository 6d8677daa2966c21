#pragma once

// Real speech for the tests that need a listener to hear something: goforward.raw of pocketsphinx-testdata, "go
// forward ten meters" (2.8 s of 16 kHz mono 16-bit), and a room's quiet to put around it.

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace vantorelle::testing {

inline const char* const kGoForwardSentence = "Go forward ten meters.";

// The recording's samples in [-1, 1).
inline std::vector<float> goForwardSamples() {
    std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<float> samples;
    for (int16_t v; raw.read(reinterpret_cast<char*>(&v), 2);) samples.push_back(static_cast<float>(v) / 32768.0f);
    return samples;
}

// Quiet noise, about −60 dBFS: a room, not digital silence.
inline std::vector<float> roomNoise(double seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (float& v : out) v = noise(random);
    return out;
}

// The sentence spoken, then `quiet` seconds of the room: long enough by default to outlast the grading and the next
// take's start, for a room that falls silent gives the next take digital silence at its start (and the speech listener
// a word more after "meters").
inline std::vector<float> goForwardInARoom(double quiet = 60) {
    std::vector<float> samples = goForwardSamples();
    const std::vector<float> after = roomNoise(quiet);
    samples.insert(samples.end(), after.begin(), after.end());
    return samples;
}

}  // namespace vantorelle::testing
