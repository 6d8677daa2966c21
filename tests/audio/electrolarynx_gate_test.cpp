#include "audio/electrolarynx_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vantorelle {
namespace {

// A loud signal that repeats one pseudo-random pattern of `period` samples exactly, so the strongest lag is the
// period itself (its multiples correlate just as well and lose the tie).
std::vector<float> periodic(int64_t period, size_t n, uint32_t seed = 7) {
    std::vector<float> pattern(static_cast<size_t>(period));
    for (auto& v : pattern) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = pattern[i % pattern.size()];
    return x;
}

std::vector<float> silence(size_t n) {
    return std::vector<float>(n, 0.0f);
}

// Feeds chunks with these periods (0: silence) and gives the gate's decisions.
std::vector<bool> run(ElectrolarynxGate& gate, const std::vector<int64_t>& periods, size_t chunk = 1600) {
    std::vector<bool> open;
    for (auto p : periods) open.push_back(gate.decide(p ? periodic(p, chunk) : silence(chunk)));
    return open;
}

TEST(ElectrolarynxGate, DecisionsFollowTheLagsFound) {
    struct Case {
        const char* name;
        std::vector<int64_t> periods;  // one chunk of 1600 samples each; 0 is silence
        std::vector<int64_t> history;
        std::vector<bool> open;
    };
    const std::vector<Case> cases = {
        // Four agreeing lags are needed: the fourth periodic chunk opens the gate, not before.
        {"steady buzz", {100, 100, 100, 100}, {100, 100, 100, 100}, {false, false, false, true}},
        // Spread about 0.87, under max(0.015 * 100.5, 1) = 1.5075.
        {"small wobble passes", {100, 100, 100, 102}, {100, 100, 100, 102}, {false, false, false, true}},
        // Spread 2.0 is not under 1.5.
        {"wider wobble stays closed", {100, 100, 104, 104}, {100, 100, 104, 104}, {false, false, false, false}},
        // The hold of 6400 samples runs from the start of the opening chunk: three more chunks of 1600 pass.
        {"hold after the buzz stops",
         {100, 100, 100, 100, 0, 0, 0, 0},
         {100, 100, 100, 100},
         {false, false, false, true, true, true, true, false}},
        // Silence never adds a lag.
        {"silence", {0, 0, 0, 0, 0}, {}, {false, false, false, false, false}},
        // A stray first lag keeps the spread too wide until the ninth lag pushes it out.
        {"history rolls",
         {110, 100, 100, 100, 100, 100, 100, 100, 101},
         {100, 100, 100, 100, 100, 100, 100, 101},
         {false, false, false, false, false, false, false, false, true}},
        // A period longer than the longest lag tried leaves no strong correlation.
        {"period beyond the range", {300, 300, 300, 300, 300}, {}, {false, false, false, false, false}},
        {"lags at the edges of the range",
         {64, 64, 64, 267, 267},
         {64, 64, 64, 267, 267},
         {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ElectrolarynxGate gate;
        EXPECT_EQ(run(gate, c.periods), c.open);
        EXPECT_EQ(gate.lagHistory(), c.history);
    }
}

TEST(ElectrolarynxGate, ShortChunksNeitherAnalyseNorUseUpTheHold) {
    struct Case {
        size_t samples;
        bool analysed;
    };
    for (const auto c : {Case{499, false}, Case{500, true}}) {
        SCOPED_TRACE(c.samples);
        ElectrolarynxGate gate;
        run(gate, {100, 100, 100, 100});
        ASSERT_EQ(gate.gateHoldSamples(), 6400 - 1600);
        EXPECT_TRUE(gate.decide(periodic(100, c.samples)));
        EXPECT_EQ(gate.lagHistory().size(), c.analysed ? 5u : 4u);
        EXPECT_EQ(gate.gateHoldSamples(), c.analysed ? 6400 - static_cast<int64_t>(c.samples) : 6400 - 1600);
    }
    ElectrolarynxGate closed;
    EXPECT_FALSE(closed.decide(periodic(100, 499)));
}

TEST(ElectrolarynxGate, ChunksAtTheLoudnessThresholdAddNoLag) {
    // A constant chunk correlates perfectly at every lag, so only the loudness test keeps it out.
    struct Case {
        float value;
        bool lagAdded;
    };
    for (const auto c : {Case{0.005f, false}, Case{-0.005f, false}, Case{0.0051f, true}}) {
        SCOPED_TRACE(c.value);
        for (size_t n : {1000u, 1024u, 1600u}) {
            ElectrolarynxGate gate;
            gate.decide(std::vector<float>(n, c.value));
            EXPECT_EQ(gate.lagHistory().size(), c.lagAdded ? 1u : 0u) << n;
        }
    }
}

TEST(ElectrolarynxGate, ARefillResetsTheHoldInsteadOfAddingToIt) {
    ElectrolarynxGate gate;
    run(gate, {100, 100, 100, 100});
    EXPECT_EQ(gate.gateHoldSamples(), 6400 - 1600);
    run(gate, {100});
    EXPECT_EQ(gate.gateHoldSamples(), 6400 - 1600);
    // A run of quiet, aperiodic or disagreeing chunks uses the hold up; it never goes below zero.
    run(gate, {0, 0, 0, 0, 0});
    EXPECT_EQ(gate.gateHoldSamples(), 0);
}

}  // namespace
}  // namespace vantorelle
