#pragma once

// The electrolarynx gate: lets converted audio through only while the microphone hears the steady buzz of an
// electrolarynx. Each chunk of 16 kHz samples is searched for a strong periodicity with a lag of 64 to 267 samples
// (about 60 to 250 Hz); when the last four or more lags found agree closely, the gate opens for 6400 samples (0.4 s),
// counted from the start of the chunk that opened it.
//
//     ElectrolarynxGate gate;
//     bool open = gate.decide(chunk);   // before converting the chunk; a closed gate turns the output into zeros
//
// Not thread-safe: the audio service calls it on its conversion queue only.

#include <cstdint>
#include <span>
#include <vector>

namespace vantorelle {

class ElectrolarynxGate {
public:
    static constexpr int64_t kShortestChunk = 500;
    static constexpr float kLoudness = 0.005f;
    static constexpr int64_t kWindowEnd = 1067;
    static constexpr int64_t kMinLag = 64;
    static constexpr int64_t kMaxLag = 267;
    static constexpr float kCorrelation = 0.55f;
    static constexpr size_t kHistory = 8;
    static constexpr size_t kHistoryForDecision = 4;
    static constexpr int64_t kHoldLength = 6400;

    ElectrolarynxGate() { lagHistory_.reserve(kHistory + 1); }

    // Updates the lag history and the hold; true when the converted output of this chunk may pass.
    bool decide(std::span<const float> chunk);

    // The lags of the latest strongly periodic chunks, oldest first, at most eight.
    const std::vector<int64_t>& lagHistory() const { return lagHistory_; }
    // How many more samples the gate stays open; never negative.
    int64_t gateHoldSamples() const { return gateHoldSamples_; }

private:
    std::vector<int64_t> lagHistory_;
    int64_t gateHoldSamples_ = 0;
};

}  // namespace vantorelle
