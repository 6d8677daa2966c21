#include "audio/electrolarynx_gate.h"

#include <algorithm>
#include <cmath>

namespace vantorelle {

namespace {

// Sums of products are accumulated in double precision and the results compared in single precision: a float running
// sum drifts upward over a chunk, enough to put a chunk whose loudness sits exactly on the threshold above it.

// The lag in [kMinLag, kMaxLag] whose normalised correlation is highest (the smallest one on a tie), with that
// correlation; lag 0 when no lag could be scored.
std::pair<int64_t, float> bestLag(std::span<const float> x) {
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t window = std::min(n, ElectrolarynxGate::kWindowEnd) - ElectrolarynxGate::kMaxLag;
    double e0 = 0.0;
    for (int64_t i = 0; i < window; ++i) e0 += static_cast<double>(x[i] * x[i]);
    float best = 0.0f;
    int64_t lag = 0;
    for (int64_t k = ElectrolarynxGate::kMinLag; k <= ElectrolarynxGate::kMaxLag; ++k) {
        double c = 0.0, ek = 0.0;
        for (int64_t i = 0; i < window; ++i) {
            c += static_cast<double>(x[i] * x[i + k]);
            ek += static_cast<double>(x[i + k] * x[i + k]);
        }
        const double d = std::sqrt(e0 * ek);
        if (!(d > 0.0)) continue;
        const float r = static_cast<float>(c / d);
        if (r > best) {
            best = r;
            lag = k;
        }
    }
    return {lag, best};
}

bool steady(const std::vector<int64_t>& lags) {
    float mean = 0.0f;
    for (auto l : lags) mean += static_cast<float>(l);
    mean /= static_cast<float>(lags.size());
    float variance = 0.0f;
    for (auto l : lags) variance += (static_cast<float>(l) - mean) * (static_cast<float>(l) - mean);
    variance /= static_cast<float>(lags.size());
    return std::sqrt(variance) < std::max(0.015f * mean, 1.0f);
}

}  // namespace

bool ElectrolarynxGate::decide(std::span<const float> x) {
    const int64_t n = static_cast<int64_t>(x.size());
    // Too short to analyse: neither looks for a buzz nor uses up the hold.
    if (n < kShortestChunk) return gateHoldSamples_ > 0;

    double energy = 0.0;
    for (float v : x) energy += static_cast<double>(v * v);
    if (std::sqrt(static_cast<float>(energy / static_cast<double>(n))) > kLoudness) {
        const auto [lag, correlation] = bestLag(x);
        if (correlation > kCorrelation && lag > 0) {
            lagHistory_.push_back(lag);
            if (lagHistory_.size() > kHistory) lagHistory_.erase(lagHistory_.begin());
            if (lagHistory_.size() >= kHistoryForDecision && steady(lagHistory_)) gateHoldSamples_ = kHoldLength;
        }
    }
    // The chunk that refills the hold is let through and counts against it.
    const int64_t hold = gateHoldSamples_;
    gateHoldSamples_ = std::max<int64_t>(hold - n, 0);
    return hold > 0;
}

}  // namespace vantorelle
