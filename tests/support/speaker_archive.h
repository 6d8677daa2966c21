#pragma once

#include <cstdint>

#include "tests/support/archive_writer.h"

namespace vantorelle::testing {

// The speaker encoder's tensors at full size, drawn from WeightGenerator(seed) in the order written here
// (tests/engine/data/speaker_encoder_reference.py draws the same values for the default seed).
ArchiveWriter speakerEncoderArchive(uint64_t seed = 20240611);

}  // namespace vantorelle::testing
