/*
 * Draws each tensor in turn from one generator, so moving, adding or resizing one changes the
 * values of those drawn after it.
 */
#include "tests/support/speaker_archive.h"

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/weight_generator.h"

namespace vantorelle::testing {

ArchiveWriter speakerEncoderArchive(uint64_t seed) {
    WeightGenerator gen(seed);
    ArchiveWriter w;
    for (int i = 0; i < 3; ++i) {
        const std::string l = std::to_string(i);
        w.addRandom("lstm.bias_ih_l" + l, {1024}, gen, 0.1f);
        w.addRandom("lstm.bias_hh_l" + l, {1024}, gen, 0.1f);
        // Layer 0 takes 40 inputs per step, layers 1 and 2 the 256 outputs of the layer below.
        w.addRandom("lstm.weight_ih_l" + l, {1024, i == 0 ? 40 : 256}, gen, 0.1f);
        w.addRandom("lstm.weight_hh_l" + l, {1024, 256}, gen, 0.1f);
    }
    w.addRandom("linear.weight", {256, 256}, gen, 0.1f);
    w.addRandom("linear.bias", {256}, gen, 0.1f);
    std::vector<float> mel = gen.uniform(40 * 201, 0.02f);
    for (float& v : mel) v = std::fabs(v);
    w.add("mel_basis", {40, 201}, mel);
    return w;
}

}  // namespace vantorelle::testing
