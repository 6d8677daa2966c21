#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cpu_free_vc.h"
#include "tests/support/archive_writer.h"

namespace vantorelle::testing {

// The vocoder's tensors at full width, in the order the vocoder reads them. With `random`, values come from
// WeightGenerator(seed) in exactly that order, each tensor uniform in ±scale / √(fan-in) (tests/engine/data's
// vocoder script makes the same values again); without it, every tensor is zeros.
struct VocoderArchiveOptions {
    bool random = true;
    uint64_t seed = 11;
    float scale = 2.0f;
    std::map<std::string, std::vector<int64_t>> shapes{};  // stored shapes replacing the usual ones
    std::set<std::string> omit{};                          // tensors left out
    std::map<std::string, std::vector<float>> values{};    // tensors given these values (the generator skips them)
};
ArchiveWriter vocoderArchive(const VocoderArchiveOptions& options);

// The FreeVC synthesizer's tensors for a configuration (the full one by default), in this order: the prior (pre,
// each WaveNet layer's in_layers then res_skip_layers, proj), the flows 6, 4, 2, 0 (pre, cond_layer, the WaveNet
// layers, post), dec.conv_pre, dec.cond, then per stage the upsampling and its residual blocks (convs1.k, convs2.k
// for k = 0 … 2), dec.conv_post. Random values come from WeightGenerator(seed) in that order, each uniform in
// ±scale / √(fan-in) (tests/engine/data's FreeVC script makes the same values again). Tensors whose name starts
// with one of `zero` are zeros (and draw nothing).
struct FreeVCArchiveOptions {
    CpuFreeVC::Config config = CpuFreeVC::Config{};
    bool random = true;
    uint64_t seed = 13;
    float scale = 2.0f;
    std::set<std::string> zero{};
    std::set<std::string> omit{};
    std::map<std::string, std::vector<int64_t>> shapes{};
    std::map<std::string, std::vector<float>> values{};  // tensors given these values (the generator skips them)
};
ArchiveWriter freeVCArchive(const FreeVCArchiveOptions& options);

// Everything the FreeVC engine loads, written into `folder`: encoder_upper_weights and encoder_weights (all 24
// layers over 2.4 s; transformer values zero), freevc_adapter and freevc_weights (random), and the freevc_speakers
// archive. Deterministic: the same call writes the same files.
void writeFreeVCArchives(const std::filesystem::path& folder);

// The adapter's tensors at full width, random from WeightGenerator(seed).
ArchiveWriter adapterArchive(uint64_t seed = 3);

// Everything the native engine loads, at full size, written into `folder` (a resource folder): encoder_weights
// (six layers over the native window; the transformer's values are zeros, which keeps the blob small while the
// encoder still computes at full width), adapter and vocoder_weights (random, small enough to stay audible).
// Deterministic: the same call writes the same files.
void writeNativeArchives(const std::filesystem::path& folder);

// A voice pool of `rows` deterministic random rows for `voice`, written into `voicesFolder` as a voice build would.
void writeGeneratedPool(const std::filesystem::path& voicesFolder, const std::string& voice, int64_t rows = 2000,
                        uint64_t seed = 5);

// Speech-like 16 kHz audio: voiced syllables (a few harmonics of a gliding 100–220 Hz pitch under a syllable
// envelope) between short pauses, over a faint noise floor. Deterministic for a seed.
std::vector<float> speechLikeSignal(int64_t samples, uint64_t seed = 1);

}  // namespace vantorelle::testing
