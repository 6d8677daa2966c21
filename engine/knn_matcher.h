#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/voice_converter.h"
#include "engine/voice_pool.h"

namespace vantorelle {

// The native converter's matcher: replaces every frame by the mean of the k pool rows most like it (cosine
// similarity), so the vocoder speaks the user's words with the voice's own frames. Used on its converter's thread
// only; load() runs before the first match() and never during one.
class KNNMatcher final : public VoiceMatcher {
public:
    // Loads the voice's pool unless it is the one already loaded (then nothing is read). Throws
    // MLStageError::artifactMissing ("pool for voice V") when the voice has no pool files, or what loading the pool
    // throws; on any failure the pool loaded before stays.
    void load(const std::string& voice) override;

    // One frame out per frame in. Frames come back unchanged when nothing is loaded, when k <= 0, when no row
    // scores (an empty pool, a NaN frame) and when a frame is not 1024 values long. Every similarity is one
    // fixed-order dot product (cpu::rowProducts), spread over the engine's threads by bands of the pool. Never throws.
    Frames match(const Frames& frames, int64_t k) override;

    const std::optional<VoicePool>& pool() const { return pool_; }
    const std::optional<std::string>& loadedVoice() const { return loadedVoice_; }

private:
    std::optional<VoicePool> pool_;
    std::optional<std::string> loadedVoice_;
    // Kept between calls: a block's score matrix is megabytes, and fresh memory costs a page fault per 4 KiB on
    // every call. Grows to the largest block seen, which the converters keep constant.
    std::vector<float> queries_;
    std::vector<float> scores_;
};

}  // namespace vantorelle
