#include "engine/gru_adapter.h"

#include <Eigen/Core>
#include <cmath>
#include <stdexcept>

#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"

namespace vantorelle {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXf>;
using VectorMap = Eigen::Map<Eigen::VectorXf>;

// out = w · x + b, w being rows × x.size() row-major; the bias is the starting accumulator.
void affine(const std::vector<float>& w, const std::vector<float>& b, const float* x, int64_t cols,
            std::vector<float>& out) {
    const auto rows = static_cast<int64_t>(b.size());
    VectorMap y(out.data(), rows);
    y = ConstVectorMap(b.data(), rows);
    y.noalias() += ConstMatrixMap(w.data(), rows, cols) * ConstVectorMap(x, cols);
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
    a_.resize(hidden);
    gi_.resize(gates);
    gh_.resize(gates);
    next_.resize(hidden);
}

void GRUAdapter::setH(State h) {
    if (h[0].size() != static_cast<size_t>(hidden) || h[1].size() != static_cast<size_t>(hidden))
        throw std::invalid_argument("GRUAdapter state: two lists of 512 values");
    h_ = std::move(h);
}

Frames GRUAdapter::adapt(const Frames& frames) {
    Frames out;
    out.reserve(frames.size());
    for (const Frame& f : frames) {
        // A frame of another width would make the input product read past its end; it passes through as it
        // came, and the state does not move for it.
        if (f.size() != static_cast<size_t>(dim)) {
            out.push_back(f);
            continue;
        }
        out.push_back(adaptFrame(f));
    }
    return out;
}

Frame GRUAdapter::adaptFrame(const Frame& x) {
    affine(inpW_, inpB_, x.data(), dim, a_);
    for (float& v : a_) v = v < 0.0f ? 0.0f : v;
    const std::vector<float>& h0 = gruCell(0, a_);
    const std::vector<float>& h1 = gruCell(1, h0);
    Frame y(dim);
    affine(outW_, outB_, h1.data(), hidden, y);
    for (int64_t i = 0; i < dim; ++i) y[i] += x[i];
    return y;
}

const std::vector<float>& GRUAdapter::gruCell(int layer, const std::vector<float>& input) {
    std::vector<float>& s = h_[layer];
    affine(wIH_[layer], bIH_[layer], input.data(), hidden, gi_);
    affine(wHH_[layer], bHH_[layer], s.data(), hidden, gh_);
    for (int64_t i = 0; i < hidden; ++i) {
        const float r = sigma(gi_[i] + gh_[i]);
        const float z = sigma(gi_[hidden + i] + gh_[hidden + i]);
        // The reset gate scales only the hidden side of the candidate, its bias included.
        const float n = std::tanh(r * gh_[2 * hidden + i] + gi_[2 * hidden + i]);
        next_[i] = z * s[i] + (1.0f - z) * n;
    }
    s.swap(next_);
    return s;
}

}  // namespace vantorelle
