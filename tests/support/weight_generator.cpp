/*
 * Steps a 64-bit state once per value and mixes it into floats, so each value depends only on the
 * seed and its place in the sequence.
 */
#include "tests/support/weight_generator.h"

namespace vantorelle::testing {

uint64_t WeightGenerator::nextBits() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float WeightGenerator::nextUnit() {
    // 24 random bits map exactly onto floats in [0, 1).
    const float u = static_cast<float>(nextBits() >> 40) * (1.0f / 16777216.0f);
    // The largest u, 1 - 2^-24, gives 1 - 2^-23, so 1 is never reached.
    return 2.0f * u - 1.0f;
}

std::vector<float> WeightGenerator::uniform(size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) x = scale * nextUnit();
    return v;
}

}  // namespace vantorelle::testing
