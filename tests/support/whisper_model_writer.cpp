/*
 * Builds model folders from a size description. One list of tensor names, shapes and scales drives
 * both the drawing of values and the writing of the weight file, so the two agree. The random
 * values are drawn first and kept by name; the spelling variant then edits some of them, and the
 * same writer stores config, tokenizer and weights. One generator runs through the whole list, so
 * adding, resizing or moving a tensor changes the values of those after it.
 */
#include "tests/support/whisper_model_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "engine/voice_pool.h"
#include "tests/support/archive_writer.h"
#include "tests/support/weight_generator.h"

namespace vantorelle::testing {

namespace {

using nlohmann::json;

int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// The byte-level alphabet: each byte as the printable character that stands for it.
std::string byteCharacter(int byte) {
    // Bytes without a printable form take code points from 256 upward in byte order, so `next`
    // must advance for each of them, not just for the one asked for. Space, 32, is the 33rd such
    // byte and becomes 256 + 32 = 288. The argument must lie in 0 to 255, or cp stays -1.
    int next = 256, cp = -1;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const int c = printable ? b : next++;
        if (b == byte) cp = c;
    }
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        // Two UTF-8 bytes are enough: the 68 remapped bytes end at 256 + 67 = 323, below 0x800.
        // Code 288 gives 0xC4 0xA0.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Tensor data is laid out in whisperTensors() order, and `values` must hold an entry for each
// listed tensor with as many numbers as its shape asks for; a missing name throws from at().
void writeModel(const std::filesystem::path& folder, const WhisperDimensions& dims,
                const std::map<std::string, std::vector<float>>& values) {
    std::filesystem::create_directories(folder);
    writeText(folder / "config.json", dims.config().dump(2));
    writeWhisperTokenizer(folder / "tokenizer.json", dims);
    json header = json::object();
    std::vector<uint8_t> data;
    const bool half = dims.storage == WhisperDimensions::Storage::f16;
    for (const WhisperTensor& t : whisperTensors(dims)) {
        const std::vector<float>& v = values.at(t.name);
        const size_t begin = data.size();
        for (float x : v) {
            if (half) {
                const uint16_t h = floatToHalf(x);
                data.insert(data.end(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + 2);
            } else {
                const float f =
                    dims.storage == WhisperDimensions::Storage::f32RoundedToF16 ? halfToFloat(floatToHalf(x)) : x;
                data.insert(data.end(), reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + 4);
            }
        }
        // Offsets count from the first data byte and the end is exclusive, so the next tensor
        // begins where this one stops. A bias of 64 values spans 256 bytes as F32 and 128 as F16.
        header[t.name] = {{"dtype", half ? "F16" : "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    header["__metadata__"] = {{"format", "pt"}};
    const std::vector<uint8_t> bytes = safetensorsBytes(header, data);
    writeFile(folder / "model.safetensors", bytes);
}

std::map<std::string, std::vector<float>> randomValues(const WhisperDimensions& dims, uint64_t seed) {
    WeightGenerator gen(seed);
    std::map<std::string, std::vector<float>> values;
    for (const WhisperTensor& t : whisperTensors(dims)) {
        std::vector<float> v = gen.uniform(static_cast<size_t>(elementCount(t.shape)), t.scale);
        if (t.normWeight)
            for (float& x : v) x += 1.0f;
        values.emplace(t.name, std::move(v));
    }
    return values;
}

}  // namespace

WhisperDimensions WhisperDimensions::tiny() {
    WhisperDimensions s;
    // Chosen with the reference script so that every rule decides a step of the first window: its first step passes
    // over 244, 229, 215 (begin-suppressed) and 258 (above <|endoftext|>), its fourteenth over 121 (suppressed).
    s.suppressTokens = {121};
    // The ids that decide a step follow from the generated weights, so a new seed, draw order or
    // scale can leave these lists without effect. 32 is the space byte and 256 this model's
    // <|endoftext|>.
    s.beginSuppressTokens = {32, 215, 229, 244, 256};
    return s;
}

WhisperDimensions WhisperDimensions::baseEn() {
    WhisperDimensions s;
    s.dModel = 512;
    s.encoderLayers = s.decoderLayers = 6;
    s.encoderHeads = s.decoderHeads = 8;
    s.encoderFfn = s.decoderFfn = 2048;
    s.maxTargetPositions = 448;
    s.vocabSize = 51864;
    s.endOfText = 50256;
    s.startOfTranscript = 50257;
    s.noTimestamps = 50362;
    s.beginSuppressTokens = {220, 50256};
    return s;
}

// The 1500 source positions and 80 mel bins are fixed here and again in the shapes of
// whisperTensors(); change both together, or the config describes other tensors than the file
// holds.
json WhisperDimensions::config() const {
    return {
        {"architectures", {"WhisperForConditionalGeneration"}},
        {"activation_function", "gelu"},
        {"d_model", dModel},
        {"encoder_layers", encoderLayers},
        {"encoder_attention_heads", encoderHeads},
        {"encoder_ffn_dim", encoderFfn},
        {"decoder_layers", decoderLayers},
        {"decoder_attention_heads", decoderHeads},
        {"decoder_ffn_dim", decoderFfn},
        {"max_source_positions", 1500},
        {"max_target_positions", maxTargetPositions},
        {"num_mel_bins", 80},
        {"vocab_size", vocabSize},
        {"scale_embedding", false},
        {"eos_token_id", endOfText},
        {"decoder_start_token_id", startOfTranscript},
        {"suppress_tokens", suppressTokens},
        {"begin_suppress_tokens", beginSuppressTokens},
    };
}

std::vector<WhisperTensor> whisperTensors(const WhisperDimensions& s) {
    const int64_t d = s.dModel;
    // A sum of d products with random weights of about 1/sqrt(d) stays near the size of its
    // inputs, so activations neither vanish nor blow up; for d = 64 the scale is 0.125.
    const float w = 1.0f / std::sqrt(static_cast<float>(d));
    std::vector<WhisperTensor> t;
    const auto attention = [&](const std::string& p) {
        t.push_back({p + ".q_proj.weight", {d, d}, w});
        t.push_back({p + ".q_proj.bias", {d}, 0.1f});
        t.push_back({p + ".k_proj.weight", {d, d}, w});
        t.push_back({p + ".v_proj.weight", {d, d}, w});
        t.push_back({p + ".v_proj.bias", {d}, 0.1f});
        t.push_back({p + ".out_proj.weight", {d, d}, w});
        t.push_back({p + ".out_proj.bias", {d}, 0.1f});
    };
    const auto norm = [&](const std::string& p) {
        t.push_back({p + ".weight", {d}, 0.1f, true});
        t.push_back({p + ".bias", {d}, 0.1f});
    };
    const auto feedForward = [&](const std::string& p, int64_t ffn) {
        t.push_back({p + "fc1.weight", {ffn, d}, w});
        t.push_back({p + "fc1.bias", {ffn}, 0.1f});
        // fc2 sums over ffn inputs, not d, so its scale comes from ffn: 1/sqrt(128), about 0.088,
        // by default.
        t.push_back({p + "fc2.weight", {d, ffn}, 1.0f / std::sqrt(static_cast<float>(ffn))});
        t.push_back({p + "fc2.bias", {d}, 0.1f});
    };
    const std::string e = "model.encoder.";
    t.push_back({e + "conv1.weight", {d, 80, 3}, 1.0f / std::sqrt(240.0f)});
    t.push_back({e + "conv1.bias", {d}, 0.1f});
    t.push_back({e + "conv2.weight", {d, d, 3}, 1.0f / std::sqrt(static_cast<float>(3 * d))});
    t.push_back({e + "conv2.bias", {d}, 0.1f});
    t.push_back({e + "embed_positions.weight", {1500, d}, 0.5f});
    for (int64_t i = 0; i < s.encoderLayers; ++i) {
        const std::string p = e + "layers." + std::to_string(i) + ".";
        attention(p + "self_attn");
        norm(p + "self_attn_layer_norm");
        feedForward(p, s.encoderFfn);
        norm(p + "final_layer_norm");
    }
    norm(e + "layer_norm");
    const std::string dec = "model.decoder.";
    // No separate output matrix is listed: these rows also turn the decoder's result into logits,
    // which writeSpellingWhisperModel() relies on.
    t.push_back({dec + "embed_tokens.weight", {s.vocabSize, d}, 1.0f});
    // Large enough that the random decoder does not repeat one token for ever.
    t.push_back({dec + "embed_positions.weight", {s.maxTargetPositions, d}, 4.0f});
    for (int64_t i = 0; i < s.decoderLayers; ++i) {
        const std::string p = dec + "layers." + std::to_string(i) + ".";
        attention(p + "self_attn");
        norm(p + "self_attn_layer_norm");
        attention(p + "encoder_attn");
        norm(p + "encoder_attn_layer_norm");
        feedForward(p, s.decoderFfn);
        norm(p + "final_layer_norm");
    }
    norm(dec + "layer_norm");
    return t;
}

void writeWhisperTokenizer(const std::filesystem::path& file, const WhisperDimensions& s) {
    json vocab = json::object();
    // The first byte is id % 256 and the second id / 256, which keeps the texts distinct for ids
    // below 65536: id 300 is byte 44, a comma, then byte 1. With endOfText at 256, as in the tiny
    // model, only single bytes are written.
    for (int64_t id = 0; id < s.endOfText; ++id) {
        std::string text = byteCharacter(static_cast<int>(id % 256));
        if (id >= 256) text += byteCharacter(static_cast<int>((id / 256) % 256));
        vocab[text] = id;
    }
    json added = json::array();
    for (const auto& [id, content] : {std::pair{s.endOfText, "<|endoftext|>"},
                                      {s.startOfTranscript, "<|startoftranscript|>"},
                                      {s.noTimestamps, "<|notimestamps|>"}}) {
        vocab[content] = id;
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    }
    const json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
    };
    writeText(file, tokenizer.dump());
}

std::vector<uint8_t> safetensorsBytes(const json& header, std::span<const uint8_t> data) {
    const std::string text = header.dump();
    const uint64_t length = text.size();
    std::vector<uint8_t> bytes;
    bytes.reserve(8 + text.size() + data.size());
    // Shifting writes the length low byte first on any machine: a 300-byte header starts with 0x2C
    // 0x01 and six zeros.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

void writeRandomWhisperModel(const std::filesystem::path& folder, const WhisperDimensions& dims, uint64_t seed) {
    writeModel(folder, dims, randomValues(dims, seed));
}

void writeSpellingWhisperModel(const std::filesystem::path& folder, const std::string& text, WhisperDimensions dims) {
    const auto len = static_cast<int64_t>(text.size());
    // Must come before the values are drawn, since the position table's row count follows from it.
    // "Go forward ten meters." has 22 bytes, so 32 becomes 2 * 22 + 4 = 48, with room for the last
    // position filled below, 23.
    dims.maxTargetPositions = std::max(dims.maxTargetPositions, 2 * len + 4);
    // Suppression would forbid bytes the text may need, such as 121, the letter y, or a space at
    // the start.
    dims.suppressTokens.clear();
    dims.beginSuppressTokens.clear();
    std::map<std::string, std::vector<float>> values = randomValues(dims, 5);
    for (auto& [name, v] : values) {
        // These are the last step of each attention and feed-forward part. At zero the part adds
        // nothing to the residual stream, so neither the audio nor earlier tokens reach the
        // result.
        const bool silent = name.ends_with("out_proj.weight") || name.ends_with("out_proj.bias") ||
                            name.ends_with("fc2.weight") || name.ends_with("fc2.bias");
        if (silent) std::fill(v.begin(), v.end(), 0.0f);
    }
    const int64_t d = dims.dModel;
    std::vector<float>& norm = values.at("model.decoder.layer_norm.weight");
    // With weight 1 and bias 0 the final norm only centres and rescales the sum, which keeps
    // pointing at the wanted token's row.
    std::fill(norm.begin(), norm.end(), 1.0f);
    std::fill(values.at("model.decoder.layer_norm.bias").begin(), values.at("model.decoder.layer_norm.bias").end(),
              0.0f);
    // Position 1 (<|notimestamps|>) predicts the first byte, position p the byte p - 1, the one after the last byte
    // <|endoftext|>: its embedding is a large multiple of the wanted token's, which outweighs the token fed there.
    const std::vector<float>& tokens = values.at("model.decoder.embed_tokens.weight");
    std::vector<float>& positions = values.at("model.decoder.embed_positions.weight");
    std::fill(positions.begin(), positions.end(), 0.0f);
    for (int64_t p = 1; p <= len + 1; ++p) {
        // The cast keeps bytes from 0x80 up positive where char is signed, as a negative value
        // would index before the table. For "Go", positions 1, 2 and 3 take rows 71, 111 and
        // endOfText; an empty text gets the end token at position 1.
        const int64_t wanted = p <= len ? static_cast<unsigned char>(text[p - 1]) : dims.endOfText;
        for (int64_t j = 0; j < d; ++j) positions[p * d + j] = 8.0f * tokens[wanted * d + j];
    }
    writeModel(folder, dims, values);
}

}  // namespace vantorelle::testing
