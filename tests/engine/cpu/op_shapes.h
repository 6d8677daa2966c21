#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cpu/dnnl_ops.h"

namespace vantorelle::testing {

// The shapes the op tests check against plain-loop references, and the per-op benchmarks time: odd sizes that
// catch edge handling first, then the models' own shapes at full width (with short lengths, so the references
// stay quick).
struct ConvCase {
    cpu::ConvParams p;
    int64_t batch = 1;
    int64_t length = 1;
    bool bias = true;
};

struct LinearCase {
    int64_t rows, in, out;
    bool bias;
    cpu::Activation act;
    bool accumulate;
    int64_t xGap = 0, yGap = 0;  // extra values between rows
};

inline const std::vector<ConvCase>& convCases() {
    constexpr auto last = cpu::Layout::channelsLast;
    static const std::vector<ConvCase> cases{
        {{.in = 1, .out = 1, .kernel = 1}, 1, 1, false},
        {{.in = 1, .out = 7, .kernel = 10, .stride = 5, .layout = last}, 3, 400, false},
        {{.in = 7, .out = 9, .kernel = 3, .stride = 2, .layout = last}, 2, 79, true},
        {{.in = 7, .out = 5, .kernel = 7, .padLeft = 3, .padRight = 3}, 1, 129, true},
        {{.in = 6, .out = 6, .kernel = 11, .dilation = 5, .padLeft = 25, .padRight = 25}, 1, 13, true},
        {{.in = 32, .out = 48, .kernel = 128, .groups = 16, .padLeft = 64, .padRight = 64, .layout = last}, 1, 9, true},
        {{.in = 5, .out = 3, .kernel = 4, .stride = 3, .padLeft = 2, .padRight = 0}, 2, 17, true},
        // the encoder's extractor (first and second layer, one batch of 16 frames) and positional convolution
        {{.in = 1, .out = 512, .kernel = 10, .stride = 5, .layout = last}, 16, 400, false},
        {{.in = 512, .out = 512, .kernel = 3, .stride = 2, .layout = last}, 16, 79, false},
        {{.in = 1024, .out = 1024, .kernel = 128, .groups = 16, .padLeft = 64, .padRight = 64, .layout = last},
         1,
         115,
         true},
        // the vocoder's first convolution and a dilated residual convolution of its last stage, 24 frames
        {{.in = 512, .out = 512, .kernel = 7, .padLeft = 3, .padRight = 3}, 1, 24, true},
        {{.in = 32, .out = 32, .kernel = 11, .dilation = 5, .padLeft = 25, .padRight = 25}, 1, 320 * 24, true},
        // a WaveNet input layer of the synthesizer, 119 frames
        {{.in = 192, .out = 384, .kernel = 5, .padLeft = 2, .padRight = 2}, 1, 119, true},
    };
    return cases;
}

inline const std::vector<ConvCase>& transposedConvCases() {
    static const std::vector<ConvCase> cases{
        {{.in = 1, .out = 1, .kernel = 1}, 1, 1, false},
        {{.in = 9, .out = 5, .kernel = 20, .stride = 10, .padLeft = 5, .padRight = 5}, 1, 7, true},
        {{.in = 7, .out = 3, .kernel = 16, .stride = 6, .padLeft = 5, .padRight = 5}, 2, 3, true},
        {{.in = 4, .out = 6, .kernel = 4, .stride = 4, .padLeft = 0, .padRight = 0}, 1, 13, true},
        {{.in = 3,
          .out = 2,
          .kernel = 4,
          .stride = 2,
          .padLeft = 1,
          .padRight = 1,
          .layout = cpu::Layout::channelsLast},
         2,
         11,
         false},
        // the vocoder's first upsampling stage and the synthesizer's second, 24 frames
        {{.in = 512, .out = 256, .kernel = 20, .stride = 10, .padLeft = 5, .padRight = 5}, 1, 24, true},
        {{.in = 256, .out = 128, .kernel = 16, .stride = 6, .padLeft = 5, .padRight = 5}, 1, 240, true},
    };
    return cases;
}

inline const std::vector<LinearCase>& linearCases() {
    static const std::vector<LinearCase> cases{
        {1, 1, 1, true, cpu::Activation::none, false},
        {7, 129, 3, true, cpu::Activation::none, false, 5, 2},
        {129, 7, 65, false, cpu::Activation::none, false},
        {3, 64, 1024, true, cpu::Activation::gelu, false},
        {115, 512, 33, true, cpu::Activation::none, true, 0, 7},
        {16 * 9, 64, 8, true, cpu::Activation::none, false},
        // the encoder's attention output and feed-forward products over the native window
        {115, 1024, 1024, true, cpu::Activation::none, true},
        {115, 1024, 4096, true, cpu::Activation::gelu, false},
    };
    return cases;
}

inline std::string describe(const ConvCase& c) {
    const cpu::ConvParams& p = c.p;
    return std::to_string(p.in) + "->" + std::to_string(p.out) + " k" + std::to_string(p.kernel) + " s" +
           std::to_string(p.stride) + " d" + std::to_string(p.dilation) + " g" + std::to_string(p.groups) + " pad " +
           std::to_string(p.padLeft) + "/" + std::to_string(p.padRight) +
           (p.layout == cpu::Layout::channelsLast ? " nwc" : " ncw") + " N" + std::to_string(c.batch) + " L" +
           std::to_string(c.length);
}

inline std::string describe(const LinearCase& c) {
    return std::to_string(c.rows) + "x" + std::to_string(c.in) + "->" + std::to_string(c.out) +
           (c.act == cpu::Activation::gelu ? " gelu" : "") + (c.accumulate ? " accumulate" : "");
}

}  // namespace vantorelle::testing
