/*
 * Parses a config.json text into a WhisperConfig and reports what it rejects as an MLStageError
 * that starts with the file's name. The dimensions come first, each held to a range as it is read,
 * then the checks that relate two values or look at an optional key, and last the token lists. The
 * width is read before the head counts because it is their upper bound.
 */
#include "engine/whisper_config.h"

#include <nlohmann/json.hpp>
#include <string>

#include "engine/ml_stage_error.h"

namespace vantorelle {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
    throw MLStageError::badArtifact("config.json: " + what);
}

int64_t integer(const json& config, const char* key, int64_t low, int64_t high) {
    const auto it = config.find(key);
    if (it == config.end()) fail(std::string("no ") + key);
    if (!it->is_number_integer()) fail(std::string(key) + " is not an integer");
    // Unsigned values past 2^63 read back negative here, and fail the range check like any other.
    const int64_t v = it->get<int64_t>();
    if (v < low || v > high)
        fail(std::string(key) + " " + std::to_string(v) + " is outside " + std::to_string(low) + "…" +
             std::to_string(high));
    return v;
}

// A missing or null key gives an empty list. The ids are not compared with the vocabulary here, so
// an entry such as -1 passes through, and WhisperModel skips it when it builds its masks.
std::vector<int64_t> tokenList(const json& config, const char* key) {
    std::vector<int64_t> ids;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return ids;
    if (!it->is_array()) fail(std::string(key) + " is not a list");
    for (const json& v : *it) {
        if (!v.is_number_integer()) fail(std::string(key) + " holds something other than a token id");
        ids.push_back(v.get<int64_t>());
    }
    return ids;
}

}  // namespace

WhisperConfig WhisperConfig::parse(std::string_view text) {
    json config;
    try {
        config = json::parse(text);
    } catch (const json::exception& e) {
        fail(std::string("not JSON: ") + e.what());
    }
    // find() on a JSON array or number just returns end(), so without this check such a text would
    // be reported as having no d_model.
    if (!config.is_object()) fail("not a JSON object");

    // Bounds well above the published models (the largest has a width of 1280 and 32 layers) and below what would
    // make the scratch buffers absurd.
    WhisperConfig c;
    c.dModel = integer(config, "d_model", 1, 8192);
    c.encoderLayers = integer(config, "encoder_layers", 0, 128);
    c.encoderHeads = integer(config, "encoder_attention_heads", 1, c.dModel);
    c.encoderFfn = integer(config, "encoder_ffn_dim", 1, 65536);
    c.decoderLayers = integer(config, "decoder_layers", 0, 128);
    c.decoderHeads = integer(config, "decoder_attention_heads", 1, c.dModel);
    c.decoderFfn = integer(config, "decoder_ffn_dim", 1, 65536);
    c.vocabSize = integer(config, "vocab_size", 1, 1 << 20);
    // The two start tokens and at least two new ones.
    c.maxTargetPositions = integer(config, "max_target_positions", 4, 65536);
    // Equal bounds accept exactly one value, and the result is dropped because the rest of the
    // code uses the constant.
    integer(config, "num_mel_bins", kMelBins, kMelBins);
    integer(config, "max_source_positions", kSourcePositions, kSourcePositions);
    if (c.dModel % c.encoderHeads != 0) fail("encoder_attention_heads does not divide d_model");
    if (c.dModel % c.decoderHeads != 0) fail("decoder_attention_heads does not divide d_model");
    // A missing key passes; a present one must match.
    if (const auto it = config.find("activation_function"); it != config.end() && *it != "gelu")
        fail("activation_function is not gelu");
    if (const auto it = config.find("scale_embedding"); it != config.end() && *it != false)
        fail("scale_embedding is not false");
    c.suppressTokens = tokenList(config, "suppress_tokens");
    c.beginSuppressTokens = tokenList(config, "begin_suppress_tokens");
    return c;
}

}  // namespace vantorelle
