#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"

namespace vantorelle::testing {

// The content encoder's tensors at full width, written in the order the encoder fetches them. With `random`,
// values come from WeightGenerator(seed) in exactly that order (tests/engine/data/make_reference.py makes the
// same values again); without it, or past `randomLayers` transformer layers, tensors are zeros, which keeps
// full-size archives small where the values do not matter.
struct EncoderArchiveOptions {
    int64_t frames = 8;
    int64_t layers = 2;
    int64_t ffn = 24;
    bool random = true;
    int64_t randomLayers = 1000;
    uint64_t seed = 7;
    bool finalNorm = true;
    std::map<std::string, std::vector<int64_t>> shapes{};  // stored shapes replacing the usual ones
    std::set<std::string> omit{};                          // tensors left out
    std::set<std::string> zeros{};                         // tensors written as zeros (the generator skips them)
    std::optional<nlohmann::json> meta{};
};

ArchiveWriter encoderArchive(const EncoderArchiveOptions& options);

}  // namespace vantorelle::testing
