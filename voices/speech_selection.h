#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voices/sound_classifier.h"

namespace vantorelle::VoiceAudio {

// Everything here works on a grid of 20 ms cells: cell i holds samples [320 i, 320 (i + 1)); the samples after the
// last whole cell belong to no cell and are never selected.
inline constexpr size_t kCellSamples = 320;

// True for every cell clearly louder than the recording's own background.
std::vector<bool> energyGate(std::span<const float> samples);

// Share of active cells; 0 for no cells.
double activeFraction(const std::vector<bool>& cells);

struct SpeechMask {
    std::vector<bool> speech;        // one per cell
    std::vector<std::string> kinds;  // the kinds of sound to name to the user, at most two, most heard first
};

// Which cells the classifier calls speech; nullopt when it failed or heard speech nowhere.
std::optional<SpeechMask> speechMask(std::span<const float> samples, int64_t cells, SoundClassifier& classifier);

// A cell is speech when no window covers it or when at least half of the windows covering it are speech.
std::vector<bool> speechCells(const std::vector<int>& votes, const std::vector<int>& speechVotes);

// The kept cells from 8 cells before the first to 8 after the last, long pauses shortened to 16 cells, dropped cells
// never included.
std::vector<float> cut(std::span<const float> samples, const std::vector<bool>& keep, const std::vector<bool>& dropped);

struct SpeechSelection {
    std::vector<float> samples;  // the selected samples, in recording order
    double activeFraction = 0;   // taken after the energy gate, before any cell is dropped
    // Present when at least 1 s of loud sound that was not speech was left out.
    std::optional<double> droppedSeconds;
    std::vector<std::string> kinds;  // with droppedSeconds: the kinds to name
};

// The energy gate, the classifier's speech mask, the dropping of loud cells that are not speech, and the cut.
SpeechSelection selectSpeech(std::span<const float> samples, SoundClassifier& classifier);

}  // namespace vantorelle::VoiceAudio
