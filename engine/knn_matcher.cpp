#include "engine/knn_matcher.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/huge_pages.h"
#include "engine/ml_stage_error.h"

namespace vantorelle {

namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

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

        const auto n = static_cast<Eigen::Index>(usable.size());
        const auto reserve = [](std::vector<float>& v, size_t count) {
            if (v.size() < count) {
                v = zeroedLargeVector<float>(count);
            }
        };
        reserve(queries_, usable.size() * kFrameDim);
        reserve(scores_, usable.size() * static_cast<size_t>(rows));
        Eigen::Map<RowMajor> q(queries_.data(), n, kFrameDim);
        for (Eigen::Index j = 0; j < n; ++j)
            std::copy_n(frames[usable[static_cast<size_t>(j)]].data(), kFrameDim, q.row(j).data());
        const Eigen::Map<const RowMajor> features(pool.features.data(), rows, kFrameDim);
        // The scores are computed as frames x rows (column-major), the transpose of pool x frames: Eigen runs this
        // shape several times faster on large pools, streaming the pool once as the product's right-hand side.
        // Frame j's scores then lie n values apart.
        Eigen::Map<Eigen::MatrixXf> s(scores_.data(), n, rows);
        s.noalias() = q * features.transpose();

        // No pool has more rows than slots worth keeping: k beyond the row count fills no further slot.
        const auto slots = static_cast<size_t>(std::min(k, rows));
        std::vector<Slot> best(slots);
        for (Eigen::Index j = 0; j < n; ++j) {
            float sumSquares = 0.0f;
            for (Eigen::Index i = 0; i < kFrameDim; ++i) sumSquares += q(j, i) * q(j, i);
            const float norm = std::max(std::sqrt(sumSquares), 1e-8f);

            std::fill(best.begin(), best.end(), Slot{});
            const float* scores = s.data() + j;
            for (int64_t r = 0; r < rows; ++r) {
                const float score = scores[r * n] / (pool.rowNorms[static_cast<size_t>(r)] * norm);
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
            if (count == 0) continue;
            const float scale = 1.0f / static_cast<float>(count);
            for (float& v : sum) v *= scale;
            out[usable[static_cast<size_t>(j)]] = std::move(sum);
        }
        return out;
    } catch (const std::bad_alloc&) {
        // Matching runs on the audio path, which never fails: without memory for the product, the frames pass.
        return frames;
    }
}

}  // namespace vantorelle
