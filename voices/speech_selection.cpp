/*
 * Cuts a recording down to its speech in two passes over one grid of cells. A loudness gate first
 * marks the active cells, then the classifier's overlapping windows vote on each cell, and active
 * cells voted down are moved from the kept set to the dropped set. The final cut copies kept cells
 * plus some quiet around them, and uses the dropped set to keep rejected sound out of that quiet.
 * The gate has to run first, because its result fixes the cell count that the votes, the mask and
 * the dropped set share. When the classifier gives no usable answer, the gate's result stands
 * alone.
 */
#include "voices/speech_selection.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vantorelle::VoiceAudio {
namespace {

constexpr size_t kShortInput = 1600;  // below it every cell counts as active
// The next three factors set the gate's threshold: a multiple of the quiet level, held between two
// fractions of the loud level.
constexpr float kBackgroundFactor = 2.5f;
constexpr float kFloorFactor = 0.04f;
constexpr float kCeilingFactor = 0.4f;
constexpr float kLevelFloor = 0.0000001f;

constexpr double kCellSeconds = 0.02;
constexpr const char* kSpeechLabel = "speech";
constexpr double kSpeechConfidence = 0.5;
constexpr double kKindConfidence = 0.5;
// Windows overlap, so each one adds only the 0.25 s step between starts, not its full duration;
// four windows reach the 1 s minimum.
constexpr double kKindSecondsPerWindow = 0.25;
constexpr double kKindMinimumSeconds = 1.0;
constexpr size_t kKindsNamed = 2;
constexpr double kNoteMinimumSeconds = 1.0;

// These three are counted in cells of 20 ms: a margin of 0.16 s, and pauses from 1.02 s up
// shortened to 0.32 s.
constexpr int64_t kMargin = 8;
constexpr int64_t kLongPause = 51;
constexpr int64_t kShortenedPause = 16;

// The classifier's labels and the kind of sound each one is named as.
constexpr std::pair<const char*, const char*> kLabelTable[] = {
    {"applause", "applause"}, {"clapping", "applause"}, {"cheering", "cheering"}, {"crowd", "crowd noise"},
    {"music", "music"},       {"singing", "singing"},   {"laughter", "laughter"},
};

double confidenceOf(const ClassificationResult& r, const std::string& label) {
    for (const auto& c : r.classifications)
        if (c.identifier == label) return c.confidence;
    return 0;
}

}  // namespace

void ClassificationCollector::collect(const ClassificationResult& result) {
    // The top label is read with front() below, which needs at least one classification.
    if (result.classifications.empty()) return;
    ClassWindow w;
    w.start = result.start;
    for (const auto& [label, kind] : kLabelTable) {
        double& stored = w.kinds[kind];  // a kind the window does not report stays present at 0
        // Two labels can share a kind and the stronger one wins: applause at 0.3 and clapping at
        // 0.6 store 0.6.
        stored = std::max(stored, confidenceOf(result, label));
    }
    w.end = w.start + result.duration;
    w.top = result.classifications.front().identifier;
    w.speechConfidence = confidenceOf(result, kSpeechLabel);
    windows_.push_back(std::move(w));
}

std::optional<std::vector<ClassWindow>> classify(std::span<const float> samples, SoundClassifier& classifier) {
    ClassificationCollector collector;
    if (auto results = classifier.analyze(samples)) {
        for (const auto& r : *results) collector.collect(r);
    } else {
        collector.fail();
    }
    if (collector.failed()) return std::nullopt;
    return collector.windows();
}

std::vector<bool> energyGate(std::span<const float> x) {
    const size_t n = x.size();
    const size_t c = n / kCellSamples;
    if (n < kCellSamples) return {};
    if (n < kShortInput) return std::vector<bool>(c, true);

    std::vector<float> levels(c);
    for (size_t i = 0; i < c; ++i) {
        double sum = 0;
        for (size_t k = 0; k < kCellSamples; ++k) {
            const double v = x[i * kCellSamples + k];
            sum += v * v;
        }
        levels[i] = static_cast<float>(std::sqrt(sum / static_cast<double>(kCellSamples)));
    }
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // n / 1600 is a fifth of the cell count, rounded down, so this is roughly the 20th percentile;
    // 1600 samples give 5 cells and index 1. The early return for short input keeps both indexes
    // inside the array.
    const float p20 = sorted[n / kShortInput];
    const float p90 = sorted[(9 * c) / 10];
    if (p90 <= kLevelFloor) return std::vector<bool>(c, false);

    // With p20 = 0.01 and p90 = 0.2 the threshold is 2.5 * 0.01 = 0.025. In an evenly loud
    // recording, p20 = 0.1 and p90 = 0.12, that product would be 0.25 and silence everything, so
    // the ceiling of 0.4 * 0.12 = 0.048 applies instead.
    const float threshold = std::min(kCeilingFactor * p90, std::max(kBackgroundFactor * p20, kFloorFactor * p90));
    std::vector<bool> active(c);
    for (size_t i = 0; i < c; ++i) active[i] = levels[i] > threshold;
    return active;
}

double activeFraction(const std::vector<bool>& cells) {
    if (cells.empty()) return 0;
    return static_cast<double>(std::count(cells.begin(), cells.end(), true)) / static_cast<double>(cells.size());
}

std::vector<bool> speechCells(const std::vector<int>& votes, const std::vector<int>& speechVotes) {
    std::vector<bool> speech(votes.size());
    // Doubling the speech votes avoids a rounded half: 2 of 4 passes, 1 of 3 does not.
    for (size_t i = 0; i < votes.size(); ++i) speech[i] = votes[i] == 0 || 2 * speechVotes[i] >= votes[i];
    return speech;
}

std::optional<SpeechMask> speechMask(std::span<const float> samples, int64_t c, SoundClassifier& classifier) {
    if (c <= 0) return std::nullopt;
    const auto windows = classify(samples, classifier);
    if (!windows || windows->empty()) return std::nullopt;

    std::vector<int> votes(static_cast<size_t>(c), 0);
    std::vector<int> speechVotes(static_cast<size_t>(c), 0);
    std::vector<std::pair<std::string, double>> kindSeconds;  // in order of first appearance
    for (const auto& w : *windows) {
        // Rounding outwards counts partly covered cells: a window from 0.25 s to 1.25 s votes on
        // cells 12 to 62. Clamping to c matters because a window may run past the last whole cell.
        const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(w.start / kCellSeconds)));
        const int64_t end = std::min<int64_t>(c, static_cast<int64_t>(std::ceil(w.end / kCellSeconds)));
        if (first >= end) continue;
        // Speech need not lead: a window with music at 0.6 and speech at 0.5 still votes for
        // speech, and then adds nothing to the kinds.
        const bool isSpeech = w.top == kSpeechLabel || w.speechConfidence >= kSpeechConfidence;
        for (int64_t i = first; i < end; ++i) {
            ++votes[static_cast<size_t>(i)];
            if (isSpeech) ++speechVotes[static_cast<size_t>(i)];
        }
        if (isSpeech) continue;
        for (const auto& entry : w.kinds) {
            const std::string& kind = entry.first;
            if (entry.second < kKindConfidence) continue;
            auto it =
                std::find_if(kindSeconds.begin(), kindSeconds.end(), [&](const auto& e) { return e.first == kind; });
            if (it == kindSeconds.end()) it = kindSeconds.insert(kindSeconds.end(), {kind, 0.0});
            it->second += kKindSecondsPerWindow;
        }
    }
    // Without this, a recording with no speech window would lose all the cells its windows cover;
    // nullopt makes selectSpeech keep what the gate chose.
    if (std::all_of(speechVotes.begin(), speechVotes.end(), [](int v) { return v == 0; })) return std::nullopt;

    SpeechMask mask;
    mask.speech = speechCells(votes, speechVotes);
    std::stable_sort(kindSeconds.begin(), kindSeconds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [kind, seconds] : kindSeconds) {
        // Stopping at the first short kind is enough because the list is sorted by falling
        // seconds.
        if (seconds < kKindMinimumSeconds || mask.kinds.size() == kKindsNamed) break;
        mask.kinds.push_back(kind);
    }
    return mask;
}

std::vector<float> cut(std::span<const float> x, const std::vector<bool>& keep, const std::vector<bool>& dropped) {
    const int64_t c = static_cast<int64_t>(keep.size());
    const auto firstKept = std::find(keep.begin(), keep.end(), true);
    if (c == 0 || firstKept == keep.end()) return {};
    const int64_t first = firstKept - keep.begin();
    // Counts back from the end: with 10 cells and the last kept one at 7, the reverse search moves
    // 2 steps and 10 - 1 - 2 = 7.
    const int64_t last = c - 1 - (std::find(keep.rbegin(), keep.rend(), true) - keep.rbegin());
    const int64_t from = std::max<int64_t>(first - kMargin, 0);
    const int64_t to = std::min<int64_t>(last + kMargin, c - 1);

    std::vector<float> out;
    out.reserve(x.size());
    const auto appendCell = [&](int64_t i) {
        const auto begin = x.begin() + i * static_cast<int64_t>(kCellSamples);
        out.insert(out.end(), begin, begin + static_cast<int64_t>(kCellSamples));
    };
    int64_t j = from;
    while (j <= to) {
        if (keep[static_cast<size_t>(j)]) {
            appendCell(j++);
            continue;
        }
        int64_t runEnd = j;  // exclusive
        while (runEnd <= to && !keep[static_cast<size_t>(runEnd)]) ++runEnd;
        const int64_t length = runEnd - j;
        // A pause of 50 cells stays whole, while one of 60 keeps its first 16 and skips 44.
        // Dropped cells count towards the run's length and use up places among those 16, so less
        // may be copied.
        const int64_t candidates = length >= kLongPause ? kShortenedPause : length;
        for (int64_t i = j; i < j + candidates; ++i)
            if (!dropped[static_cast<size_t>(i)]) appendCell(i);
        j = runEnd;
    }
    return out;
}

SpeechSelection selectSpeech(std::span<const float> x, SoundClassifier& classifier) {
    SpeechSelection selection;
    std::vector<bool> keep = energyGate(x);
    selection.activeFraction = activeFraction(keep);
    const int64_t c = static_cast<int64_t>(keep.size());

    std::vector<bool> dropped(keep.size(), false);
    // With no cells, speechMask returns before running the classifier. Otherwise its mask has one
    // entry per cell of keep, so both can share an index.
    if (const auto mask = speechMask(x, c, classifier)) {
        int64_t count = 0;
        for (size_t i = 0; i < keep.size(); ++i) {
            if (keep[i] && !mask->speech[i]) {
                keep[i] = false;
                dropped[i] = true;
                ++count;
            }
        }
        const double seconds = static_cast<double>(count * static_cast<int64_t>(kCellSamples)) / 16000.0;
        // 50 cells make exactly 1 s. Below that the cells are still left out of the samples, but
        // nothing is reported.
        if (seconds >= kNoteMinimumSeconds) {
            selection.droppedSeconds = seconds;
            selection.kinds = mask->kinds;
        }
    }
    selection.samples = cut(x, keep, dropped);
    return selection;
}

}  // namespace vantorelle::VoiceAudio
