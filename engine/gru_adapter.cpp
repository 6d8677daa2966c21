#include "engine/gru_adapter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/row_products.h"
#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"

namespace vantorelle {

namespace {

// y[f][i] = b[i] + w[i] · x[f] for every row i of w (rows × cols, row-major) and each of n inputs (rows of x, `cols`
// apart), into rows of y `rows` apart. Spread over the pool by bands of w's rows, so each band of the weights is read
// once for all inputs.
void affine(const std::vector<float>& w, const std::vector<float>& b, const float* x, int64_t n, int64_t cols,
            float* y) {
    const auto rows = static_cast<int64_t>(b.size());
    constexpr int64_t kBand = 48;
    const int64_t bands = (rows + kBand - 1) / kBand;
    cpu::ComputePool::shared().parallelFor(bands, [&](int64_t band) {
        const int64_t first = band * kBand, count = std::min(kBand, rows - first);
        cpu::rowProducts(w.data() + first * cols, count, cols, cols, x, n, cols, b.data() + first, y + first, rows);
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
