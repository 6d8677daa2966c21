#include "engine/knn_matcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/row_products.h"
#include "engine/huge_pages.h"
#include "engine/ml_stage_error.h"

namespace vantorelle {

namespace {

struct Slot {
    float score = -std::numeric_limits<float>::infinity();
    int64_t row = -1;
};

}  // namespace

void KNNMatcher::load(const std::string& voice) {
    if (loadedVoice_ == voice) return;
    const std::optional<PoolFiles> files = poolFiles(voice);
    if (!files) throw MLStageError::artifactMissing("pool for voice " + voice);
    VoicePool pool = VoicePool::load(files->bin, files->json);
    pool_ = std::move(pool);
    loadedVoice_ = voice;
}

Frames KNNMatcher::match(const Frames& frames, int64_t k) {
    // A negative k would ask for a best list of negative size; no neighbours means the frames pass unchanged.
    if (!pool_ || frames.empty() || k <= 0) return frames;
    try {
        const VoicePool& pool = *pool_;
        const int64_t rows = pool.rows;

        // Frames of another length cannot be compared with 1024-value rows: they pass unchanged and are kept out
        // of the product, which reads exactly 1024 values of every frame it is given.
        std::vector<size_t> usable;
        usable.reserve(frames.size());
        for (size_t j = 0; j < frames.size(); ++j)
            if (frames[j].size() == static_cast<size_t>(kFrameDim)) usable.push_back(j);
        Frames out = frames;
        if (usable.empty() || rows == 0) return out;

        const auto n = static_cast<int64_t>(usable.size());
        const auto reserve = [](std::vector<float>& v, size_t count) {
            if (v.size() < count) {
                v = zeroedLargeVector<float>(count);
            }
        };
        reserve(queries_, usable.size() * kFrameDim);
        reserve(scores_, usable.size() * static_cast<size_t>(rows));
        for (int64_t j = 0; j < n; ++j)
            std::copy_n(frames[usable[static_cast<size_t>(j)]].data(), kFrameDim, queries_.data() + j * kFrameDim);
        // Frame j's scores against every row, rows·frame products in bands of pool rows over the engine's threads:
        // each band of the pool is read once for all frames. Frame j's scores lie at scores_[j · rows].
        cpu::ComputePool& threads = cpu::ComputePool::shared();
        constexpr int64_t kBand = 240;
        threads.parallelFor((rows + kBand - 1) / kBand, [&](int64_t band) {
            const int64_t first = band * kBand;
            cpu::rowProducts(pool.features.data() + first * kFrameDim, std::min(kBand, rows - first), kFrameDim,
                             kFrameDim, queries_.data(), n, kFrameDim, nullptr, scores_.data() + first, rows);
        });

        // No pool has more rows than slots worth keeping: k beyond the row count fills no further slot.
        const auto slots = static_cast<size_t>(std::min(k, rows));
        threads.parallelFor(n, [&](int64_t j) {
            const float* query = queries_.data() + j * kFrameDim;
            float sumSquares = 0.0f;
            for (int64_t i = 0; i < kFrameDim; ++i) sumSquares += query[i] * query[i];
            const float norm = std::max(std::sqrt(sumSquares), 1e-8f);

            std::vector<Slot> best(slots);
            const float* scores = scores_.data() + j * rows;
            for (int64_t r = 0; r < rows; ++r) {
                const float score = scores[r] / (pool.rowNorms[static_cast<size_t>(r)] * norm);
                // Strictly better than the last slot: a tie with the k-th best stays out, and NaN never enters.
                if (!(score > best.back().score)) continue;
                size_t at = slots - 1;
                while (at > 0 && best[at - 1].score < score) {
                    best[at] = best[at - 1];
                    --at;
                }
                best[at] = {score, r};
            }

            std::vector<float> sum(kFrameDim, 0.0f);
            int64_t count = 0;
            for (const Slot& slot : best) {
                if (slot.row < 0) continue;
                const float* row = pool.features.data() + slot.row * kFrameDim;
                for (int i = 0; i < kFrameDim; ++i) sum[static_cast<size_t>(i)] += row[i];
                ++count;
            }
            if (count == 0) return;
            const float scale = 1.0f / static_cast<float>(count);
            for (float& v : sum) v *= scale;
            out[usable[static_cast<size_t>(j)]] = std::move(sum);
        });
        return out;
    } catch (const std::bad_alloc&) {
        // Matching runs on the audio path, which never fails: without memory for the product, the frames pass.
        return frames;
    }
}

}  // namespace vantorelle
