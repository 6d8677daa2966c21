#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorelle::testing {

// Deterministic pseudo-random weights: the same seed gives the same values on every machine and compiler
// (splitmix64, no std:: distributions, whose output the standard leaves unspecified).
class WeightGenerator {
public:
    explicit WeightGenerator(uint64_t seed) : state_(seed) {}

    uint64_t nextBits();
    // Uniform in [-1, 1).
    float nextUnit();
    // n values uniform in [-scale, scale).
    std::vector<float> uniform(size_t n, float scale);

private:
    uint64_t state_;
};

}  // namespace vantorelle::testing
