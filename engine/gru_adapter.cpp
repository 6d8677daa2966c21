#include "engine/gru_adapter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/cpu/compute_pool.h"
#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"

namespace vantorelle {

namespace {

// The sum of a vector's eight lanes, in one fixed order.
float lanesSum(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// y[f][r] = b[r] + w[r] · x[f] for R rows of w and F inputs at once, each dot product in one fixed order (eight lanes
// running over the values in steps of eight, their sum, then the values past the last step): the same inputs give
// the same bits whichever block computes them. R · F accumulators, R rows and one input in registers.
template <int R, int F>
void affineBlock(const float* w, const float* b, const float* x, int64_t cols, float* y, int64_t ldy) {
    __m256 acc[R][F];
    for (int r = 0; r < R; ++r)
        for (int f = 0; f < F; ++f) acc[r][f] = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 rows[R];
        for (int r = 0; r < R; ++r) rows[r] = _mm256_loadu_ps(w + r * cols + c);
        for (int f = 0; f < F; ++f) {
            const __m256 in = _mm256_loadu_ps(x + f * cols + c);
            for (int r = 0; r < R; ++r) acc[r][f] = _mm256_fmadd_ps(rows[r], in, acc[r][f]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int f = 0; f < F; ++f) {
            float sum = lanesSum(acc[r][f]);
            for (int64_t k = c; k < cols; ++k) sum += w[r * cols + k] * x[f * cols + k];
            y[f * ldy + r] = b[r] + sum;
        }
}

template <int R>
void affineRows(const float* w, const float* b, const float* x, int64_t n, int64_t cols, float* y, int64_t ldy) {
    int64_t f = 0;
    for (; f + 4 <= n; f += 4) affineBlock<R, 4>(w, b, x + f * cols, cols, y + f * ldy, ldy);
    switch (n - f) {
        case 3:
            affineBlock<R, 3>(w, b, x + f * cols, cols, y + f * ldy, ldy);
            break;
        case 2:
            affineBlock<R, 2>(w, b, x + f * cols, cols, y + f * ldy, ldy);
            break;
        case 1:
            affineBlock<R, 1>(w, b, x + f * cols, cols, y + f * ldy, ldy);
            break;
        default:
            break;
    }
}

// y[f][i] = b[i] + w[i] · x[f] for every row i of w (rows × cols, row-major) and each of n inputs (rows of x, `cols`
// apart), into rows of y `rows` apart. Spread over the pool by bands of w's rows, so each band of the weights is read
// once for all inputs.
void affine(const std::vector<float>& w, const std::vector<float>& b, const float* x, int64_t n, int64_t cols,
            float* y) {
    const auto rows = static_cast<int64_t>(b.size());
    constexpr int64_t kBand = 48;
    const int64_t bands = (rows + kBand - 1) / kBand;
    cpu::ComputePool::shared().parallelFor(bands, [&](int64_t band) {
        int64_t i = band * kBand;
        const int64_t end = std::min(rows, i + kBand);
        for (; i + 3 <= end; i += 3) affineRows<3>(w.data() + i * cols, b.data() + i, x, n, cols, y + i, rows);
        for (; i < end; ++i) affineRows<1>(w.data() + i * cols, b.data() + i, x, n, cols, y + i, rows);
    });
}

float sigma(float t) {
    return 1.0f / (std::exp(-t) + 1.0f);
}

}  // namespace

GRUAdapter::GRUAdapter(const std::string& archive) {
    const auto json = bundleResourceURL(archive, "json");
    if (!json) throw MLStageError::artifactMissing(archive + ".json/bin");
    const auto bin = bundleResourceURL(archive, "bin");
    if (!bin) throw MLStageError::artifactMissing(archive + ".json/bin");
    const TensorArchive a(*json, *bin);

    constexpr int64_t gates = 3 * hidden;
    inpW_ = a.floats("inp.weight", {hidden, dim});
    inpB_ = a.floats("inp.bias", {hidden});
    outW_ = a.floats("out.weight", {dim, hidden});
    outB_ = a.floats("out.bias", {dim});
    for (int l = 0; l < 2; ++l) wIH_[l] = a.floats("gru.weight_ih_l" + std::to_string(l), {gates, hidden});
    for (int l = 0; l < 2; ++l) wHH_[l] = a.floats("gru.weight_hh_l" + std::to_string(l), {gates, hidden});
    for (int l = 0; l < 2; ++l) bIH_[l] = a.floats("gru.bias_ih_l" + std::to_string(l), {gates});
    for (int l = 0; l < 2; ++l) bHH_[l] = a.floats("gru.bias_hh_l" + std::to_string(l), {gates});

    h_ = {std::vector<float>(hidden, 0.0f), std::vector<float>(hidden, 0.0f)};
    gh_.resize(gates);
    next_.resize(hidden);
}

void GRUAdapter::setH(State h) {
    if (h[0].size() != static_cast<size_t>(hidden) || h[1].size() != static_cast<size_t>(hidden))
        throw std::invalid_argument("GRUAdapter state: two lists of 512 values");
    h_ = std::move(h);
}

Frames GRUAdapter::adapt(const Frames& frames) {
    // A frame of another width would make the input product read past its end; it passes through as it came, and the
    // state does not move for it.
    std::vector<size_t> usable;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].size() == static_cast<size_t>(dim)) usable.push_back(i);
    const auto n = static_cast<int64_t>(usable.size());
    constexpr int64_t gates = 3 * hidden;
    x_.resize(static_cast<size_t>(n * dim));
    a_.resize(static_cast<size_t>(n * hidden));
    gi_.resize(static_cast<size_t>(n * gates));
    states_.resize(static_cast<size_t>(n * hidden));
    for (int64_t f = 0; f < n; ++f) std::copy(frames[usable[f]].begin(), frames[usable[f]].end(), x_.begin() + f * dim);

    affine(inpW_, inpB_, x_.data(), n, dim, a_.data());
    for (float& v : a_) v = v < 0.0f ? 0.0f : v;
    // Layer by layer: each layer's input-side products for all frames at once, then its steps in order.
    const float* input = a_.data();
    for (int l = 0; l < 2; ++l) {
        affine(wIH_[l], bIH_[l], input, n, hidden, gi_.data());
        for (int64_t f = 0; f < n; ++f) {
            const std::vector<float>& h = gruCell(l, gi_.data() + f * gates);
            std::copy(h.begin(), h.end(), states_.begin() + f * hidden);
        }
        input = states_.data();
    }
    std::vector<float> y(static_cast<size_t>(n * dim));
    affine(outW_, outB_, states_.data(), n, hidden, y.data());

    Frames out(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].size() != static_cast<size_t>(dim)) out[i] = frames[i];
    for (int64_t f = 0; f < n; ++f) {
        Frame& o = out[usable[f]];
        o.resize(dim);
        for (int64_t i = 0; i < dim; ++i) o[i] = y[f * dim + i] + x_[f * dim + i];
    }
    return out;
}

const std::vector<float>& GRUAdapter::gruCell(int layer, const float* gi) {
    std::vector<float>& s = h_[layer];
    affine(wHH_[layer], bHH_[layer], s.data(), 1, hidden, gh_.data());
    for (int64_t i = 0; i < hidden; ++i) {
        const float r = sigma(gi[i] + gh_[i]);
        const float z = sigma(gi[hidden + i] + gh_[hidden + i]);
        // The reset gate scales only the hidden side of the candidate, its bias included.
        const float n = std::tanh(r * gh_[2 * hidden + i] + gi[2 * hidden + i]);
        next_[i] = z * s[i] + (1.0f - z) * n;
    }
    s.swap(next_);
    return s;
}

}  // namespace vantorelle
