/*
 * Assembles an encoder-shaped archive by passing a fixed sequence of tensor names, shapes and
 * scales through one local helper that applies the caller's overrides. The helper shares a single
 * generator and a random switch with the loops around it, so the order of the calls is part of the
 * result. The filled writer is returned unsaved, leaving the caller to write or extend it.
 */
#include "tests/support/encoder_archive.h"

#include <cmath>

namespace vantorelle::testing {

ArchiveWriter encoderArchive(const EncoderArchiveOptions& options) {
    ArchiveWriter w;
    WeightGenerator gen(options.seed);
    bool random = options.random;
    // Names must match in full, as in "layer0.attn.q.weight"; one that matches nothing has no
    // effect. Omitting or zeroing a tensor draws nothing, and a replaced shape changes how much is
    // drawn, so random tensors after it get other values than in the default archive.
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        if (options.omit.contains(name)) return;
        if (const auto it = options.shapes.find(name); it != options.shapes.end()) shape = it->second;
        if (random && !options.zeros.contains(name))
            w.addRandom(name, std::move(shape), gen, scale);
        else
            w.addZeros(name, std::move(shape));
    };

    struct Conv {
        int64_t out, in, kernel;
    };
    const Conv convs[] = {{512, 1, 10},  {512, 512, 3}, {512, 512, 3}, {512, 512, 3},
                          {512, 512, 3}, {512, 512, 2}, {512, 512, 2}};
    for (int i = 0; i < 7; ++i) {
        const std::string p = "conv" + std::to_string(i);
        const Conv c = convs[i];
        // The scale falls with the inputs summed per output: 1 × 10 gives about 0.316 for conv0,
        // and 512 × 3 gives about 0.026 for conv1.
        add(p + ".weight", {c.out, c.in, c.kernel}, static_cast<float>(1.0 / std::sqrt(double(c.in * c.kernel))));
        add(p + ".ln.gamma", {512}, 1.0f);
        add(p + ".ln.beta", {512}, 0.2f);
    }
    add("pre.ln.gamma", {512}, 1.0f);
    add("pre.ln.beta", {512}, 0.2f);
    add("pre.proj.weight", {1024, 512}, 0.05f);
    add("pre.proj.bias", {1024}, 0.1f);
    add("pos_conv.weight", {1024, 64, 128}, 0.01f);
    add("pos_conv.bias", {1024}, 0.1f);
    add("position_bias", {16, options.frames, options.frames}, 1.0f);
    for (int64_t j = 0; j < options.layers; ++j) {
        // The helper captured this flag by reference, so clearing it turns the rest of the archive
        // to zeros, final_ln included. With randomLayers = 0 the tensors above stay random; with 2
        // layers and randomLayers = 2 it is never cleared.
        if (j >= options.randomLayers) random = false;
        const std::string p = "layer" + std::to_string(j) + ".";
        add(p + "ln1.gamma", {1024}, 1.0f);
        add(p + "ln1.beta", {1024}, 0.2f);
        add(p + "attn.grep_linear.weight", {8, 64}, 0.2f);
        add(p + "attn.grep_linear.bias", {8}, 0.2f);
        add(p + "attn.grep_a", {16, 1, 1}, 1.0f);
        for (const char* n : {"q", "k", "v"}) {
            add(p + "attn." + n + ".weight", {1024, 1024}, 0.05f);
            add(p + "attn." + n + ".bias", {1024}, 0.1f);
        }
        add(p + "attn.out.weight", {1024, 1024}, 0.03f);
        add(p + "attn.out.bias", {1024}, 0.1f);
        add(p + "ln2.gamma", {1024}, 1.0f);
        add(p + "ln2.beta", {1024}, 0.2f);
        add(p + "ffn.w1.weight", {options.ffn, 1024}, 0.05f);
        add(p + "ffn.w1.bias", {options.ffn}, 0.1f);
        add(p + "ffn.w2.weight", {1024, options.ffn}, 0.2f);
        add(p + "ffn.w2.bias", {1024}, 0.1f);
    }
    if (options.finalNorm) {
        add("final_ln.gamma", {1024}, 1.0f);
        add("final_ln.beta", {1024}, 0.2f);
    }
    if (options.meta) w.setMeta(*options.meta);
    return w;
}

}  // namespace vantorelle::testing
