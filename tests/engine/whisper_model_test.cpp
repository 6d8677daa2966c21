/*
 * Checks speech-to-text inference, and the readers of its config and tokenizer, on small model
 * folders written to a temporary directory by generators. The inference tests follow one path:
 * samples to log-mel, then the encoder, then token ids, then text, with transcribe running the
 * whole of it over a take of any length. The encoder's result stays inside the model, where
 * encoderOutput and decode pick it up, so encode has to run before both. The refusal tests change
 * one thing per case in otherwise good input, or parse a small hand-written document, and compare
 * the text of the MLStageError.
 */
#include "engine/whisper_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/weight_generator.h"
#include "tests/support/whisper_model_writer.h"

namespace vantorelle {
namespace {

using nlohmann::json;
using testing::WhisperDimensions;

// Parsed on the first call and shared by later ones. If the file cannot be read, parse throws, so
// a test stops there instead of comparing against empty data.
const json& reference() {
    static const json data = [] {
        std::ifstream in(std::string(VANTORELLE_TEST_DATA_DIR) + "/whisper_reference.json");
        return json::parse(in);
    }();
    return data;
}

// Every step-th value against the reference's, within 1e-4 of the reference's largest magnitude.
void expectClose(std::span<const float> got, const json& expected, size_t step, const char* what) {
    // The reference holds samples 0, step, 2·step and so on, so n of them reach index (n -
    // 1)·step: 3 values at step 10 need at least 21 in got. A fatal assertion leaves this function
    // but not the calling test, which goes on to its next check.
    ASSERT_GE(got.size(), (expected.size() - 1) * step + 1) << what;
    double scale = 0, worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double e = expected[i].get<double>(), g = got[i * step];
        // A NaN compares false with everything, so without this check it would never become the
        // worst difference and would pass unnoticed.
        ASSERT_FALSE(std::isnan(g)) << what << " " << i * step;
        scale = std::max(scale, std::abs(e));
        if (std::abs(g - e) > worst) worst = std::abs(g - e), worstAt = i * step;
    }
    // The tolerance is known only after the loop, once the largest magnitude has been seen: a
    // reference peaking at 20 allows 0.002 everywhere, even on its values near zero.
    EXPECT_LE(worst, 1e-4 * scale) << what << ": worst at " << worstAt;
}

// Spells a string as decimal byte values, so a mismatch in text that may not be valid UTF-8 stays
// readable. The unsigned char keeps high bytes positive: é gives "195 169 ".
std::string bytesOf(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += std::to_string(c) + " ";
    return out;
}

// The weights and the take are both regenerated from seeds kept in the reference, so the
// generators must go on producing the same values for a seed or every comparison below fails.
// Checking stage by stage shows which one drifted first.
TEST(WhisperModel, TinyModelMatchesTheNumpyReference) {
    testing::TempDir dir;
    testing::writeRandomWhisperModel(dir / "tiny", WhisperDimensions::tiny(), reference()["model_seed"]);
    WhisperModel model(dir / "tiny");
    const std::vector<float> take =
        testing::WeightGenerator(reference()["take_seed"]).uniform(reference()["take_samples"], 0.5f);

    const json& windows = reference()["windows"];
    std::vector<std::string> texts;
    std::vector<float> window(WhisperModel::kWindowSamples, 0.0f);
    for (size_t w = 0; w < windows.size(); ++w) {
        SCOPED_TRACE("window " + std::to_string(w));
        const json& ref = windows[w];
        const size_t start = w * WhisperModel::kWindowSamples;
        // The last window may be shorter than the rest. The subtraction is unsigned, so the
        // reference must not list a window that starts past the end of the take.
        const size_t n = std::min<size_t>(WhisperModel::kWindowSamples, take.size() - start);
        // The buffer is reused, so it is cleared first: a short last window is then followed by
        // silence, not by the tail of the window before.
        std::fill(window.begin(), window.end(), 0.0f);
        std::copy_n(take.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin());

        const std::vector<float> mel = model.logMel(window);
        expectClose(mel, ref["log_mel"], reference()["log_mel_step"], "log-mel");
        model.encode(mel);
        expectClose(model.encoderOutput(), ref["encoded"], reference()["encoded_step"], "encoder");
        std::vector<float> logits;
        const std::vector<int64_t> tokens = model.decode(&logits);
        expectClose(logits, ref["first_logits"], 1, "first logits");
        // Token ids must match exactly; the tolerance applies to the floating-point stages alone.
        EXPECT_EQ(tokens, ref["tokens"].get<std::vector<int64_t>>());
        const std::string text = model.tokenizer().decode(tokens);
        EXPECT_EQ(bytesOf(text), bytesOf(ref["text"].get<std::string>()));
        texts.push_back(text);
    }
    // The whole take: one text per window, the same as window by window.
    EXPECT_EQ(model.transcribe(take), texts);
}

// The take is random noise, so the sentence comes from the weights and not from the audio. That
// leaves the splitting into windows as the thing the sample counts exercise.
TEST(WhisperModel, StructuredWeightsSpellTheChosenSentenceInEveryWindow) {
    testing::TempDir dir;
    const std::string sentence = "Go forward ten meters.";
    testing::writeSpellingWhisperModel(dir / "spell", sentence);
    WhisperModel model(dir / "spell");
    struct Case {
        size_t samples, windows;
    };
    // The window count rounds up: no samples give no texts, a single sample still opens a window,
    // 480000 fill one exactly, and one more sample starts a second.
    for (const Case c : {Case{0, 0}, {1, 1}, {480000, 1}, {480001, 2}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> take = testing::WeightGenerator(3).uniform(c.samples, 0.3f);
        EXPECT_EQ(model.transcribe(take), std::vector<std::string>(c.windows, sentence));
    }
}

// Both folders use seed 7. The 32-bit one holds values already rounded to half precision, so the
// two models should load identical weights; unrounded ones would differ by the rounding itself.
TEST(WhisperModel, HalfPrecisionWeightsReadAsTheirFloatValues) {
    testing::TempDir dir;
    WhisperDimensions half = WhisperDimensions::tiny(), rounded = WhisperDimensions::tiny();
    half.storage = WhisperDimensions::Storage::f16;
    rounded.storage = WhisperDimensions::Storage::f32RoundedToF16;
    testing::writeRandomWhisperModel(dir / "f16", half, 7);
    testing::writeRandomWhisperModel(dir / "f32", rounded, 7);
    const std::vector<float> window = testing::WeightGenerator(31).uniform(WhisperModel::kWindowSamples, 0.5f);
    std::vector<std::vector<float>> logits(2);
    std::vector<std::vector<int64_t>> tokens;
    for (const char* name : {"f16", "f32"}) {
        WhisperModel model(dir / name);
        model.encode(model.logMel(window));
        // The size is read before the push, so the first model fills logits[0] and the second
        // logits[1].
        tokens.push_back(model.decode(&logits[tokens.size()]));
    }
    EXPECT_EQ(tokens[0], tokens[1]);
    // The same values in both files; only the order of parallel sums may differ between the two runs.
    ASSERT_EQ(logits[0].size(), logits[1].size());
    // The margin is absolute near zero and relative for large values: 1e-5 for a logit of 0, 1e-4
    // for one of 9.
    for (size_t i = 0; i < logits[0].size(); ++i)
        ASSERT_NEAR(logits[0][i], logits[1][i], 1e-5 * (1.0 + std::fabs(logits[1][i]))) << i;
}

// Broken folders: each one fails with an error that names its file and, where there is one, its tensor.
TEST(WhisperModel, RefusesABrokenFolderNamingTheFileAndTheTensor) {
    testing::TempDir dir;
    const std::filesystem::path good = dir / "good";
    testing::writeRandomWhisperModel(good, WhisperDimensions::tiny(), 7);
    const auto readText = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const json config = json::parse(readText(good / "config.json"));
    const json tokenizer = json::parse(readText(good / "tokenizer.json"));

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> breakIt;
        std::string message;
    };
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // model opens it.
    const auto writeJson = [](const std::filesystem::path& p, const json& j) { std::ofstream(p) << j.dump(); };
    const std::vector<Case> cases = {
        {"config missing", [](auto& f) { std::filesystem::remove(f / "config.json"); }, "config.json"},
        {"model missing", [](auto& f) { std::filesystem::remove(f / "model.safetensors"); }, "model.safetensors"},
        {"widths that disagree",
         [&](auto& f) {
             // The cases share the parsed config by reference, so each edits its own copy and
             // leaves the others' starting point intact. Here the config claims a width of 32
             // while the stored tensors keep 64.
             json c = config;
             c["d_model"] = 32;
             writeJson(f / "config.json", c);
         },
         "model.safetensors: tensor model.encoder.conv1.weight has shape [64, 80, 3], not [32, 80, 3]"},
        {"more layers than tensors",
         [&](auto& f) {
             // Layers count from 0, so asking for three makes layer 2 the first without tensors.
             json c = config;
             c["decoder_layers"] = 3;
             writeJson(f / "config.json", c);
         },
         "model.safetensors: missing tensor model.decoder.layers.2.self_attn_layer_norm.weight"},
        {"a vocabulary smaller than the special tokens",
         [&](auto& f) {
             json c = config;
             // A vocabulary of 258 covers ids 0 to 257, which leaves the last special token, 258,
             // just outside.
             c["vocab_size"] = 258;
             writeJson(f / "config.json", c);
         },
         "tokenizer.json: <|notimestamps|> has the id 258, outside config.json's vocab_size 258"},
        {"no start token",
         [&](auto& f) {
             json t = tokenizer;
             // Entry 1 is the start token; the other two special tokens stay, so the error has to
             // name this one.
             t["added_tokens"].erase(1);
             writeJson(f / "tokenizer.json", t);
         },
         "tokenizer.json: no added token <|startoftranscript|>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir / c.name;
        // Every case damages a fresh copy, so the good folder serves them all.
        std::filesystem::copy(good, folder);
        c.breakIt(folder);
        try {
            WhisperModel model(folder);
            ADD_FAILURE() << "loaded";
        } catch (const MLStageError& e) {
            // A substring is enough here, since some cases give just the file name. An exception
            // of another type is not caught and fails the test.
            EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
        }
    }
}

TEST(WhisperConfig, RefusesWhatTheInferenceCannotRun) {
    WhisperDimensions dims = WhisperDimensions::tiny();
    struct Case {
        const char* key;
        // Null means the key is removed from the config; any other value replaces the one there.
        json value;
        std::string message;
    };
    for (const Case& c : {
             // The rows cover a missing key, wrong types, ranges and divisibility. 1e9 is a whole
             // number but is written to JSON as a float, so it is refused by type, while the
             // integer 1000000 is refused by range. 5 heads are within range but leave a remainder
             // of 4 from a width of 64.
             Case{"d_model", nullptr, "config.json: no d_model"},
             Case{"d_model", "64", "config.json: d_model is not an integer"},
             Case{"d_model", 1e9, "config.json: d_model is not an integer"},
             Case{"d_model", 1000000, "config.json: d_model 1000000 is outside 1…8192"},
             Case{"encoder_attention_heads", 5, "config.json: encoder_attention_heads does not divide d_model"},
             Case{"decoder_attention_heads", 65, "decoder_attention_heads 65 is outside 1…64"},
             Case{"num_mel_bins", 128, "config.json: num_mel_bins 128 is outside 80…80"},
             Case{"max_source_positions", 3000, "max_source_positions 3000 is outside 1500…1500"},
             Case{"max_target_positions", 3, "max_target_positions 3 is outside 4…65536"},
             Case{"vocab_size", -1, "vocab_size -1 is outside"},
             Case{"suppress_tokens", "all", "config.json: suppress_tokens is not a list"},
             Case{"begin_suppress_tokens", {1, "x"}, "begin_suppress_tokens holds something other than a token id"},
             Case{"activation_function", "relu", "config.json: activation_function is not gelu"},
         }) {
        SCOPED_TRACE(c.key);
        json config = dims.config();
        if (c.value.is_null())
            config.erase(c.key);
        else
            config[c.key] = c.value;
        try {
            WhisperConfig::parse(config.dump());
            ADD_FAILURE() << "accepted";
        } catch (const MLStageError& e) {
            EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
        }
    }
    // The unchanged config has to parse, which ties the refusals above to the one key each row
    // altered.
    const WhisperConfig good = WhisperConfig::parse(dims.config().dump());
    EXPECT_EQ(good.dModel, 64);
    EXPECT_EQ(good.beginSuppressTokens, dims.beginSuppressTokens);
}

// In this vocabulary ids 0 to 255 stand for the bytes of the same value, so the cases write bytes
// directly as ids. Bytes have to be joined across tokens before UTF-8 is judged, or é and € would
// break apart.
TEST(WhisperTokenizer, DecodesBytesAndReplacesEachIllFormedRunOnce) {
    testing::TempDir dir;
    testing::writeWhisperTokenizer(dir / "tokenizer.json", WhisperDimensions::tiny());
    std::ifstream in(dir / "tokenizer.json");
    const WhisperTokenizer t = WhisperTokenizer::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(t.endOfText(), 256);
    EXPECT_EQ(t.startOfTranscript(), 257);
    EXPECT_EQ(t.noTimestamps(), 258);
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::vector<int64_t> ids;
        std::string text;
    };
    for (const Case& c : {
             // A replacement covers the longest start of a character that could still have been
             // completed. E2 82 is such a start, so both bytes give one; 80 can never follow F0,
             // so F0 and the two stray bytes after it give three.
             Case{{' ', 'G', 'o', '\n'}, " Go\n"},
             Case{{0xC3, 0xA9, 0xE2, 0x82, 0xAC}, "\xC3\xA9\xE2\x82\xAC"},  // é €, across tokens
             Case{{0xE2, 0x82, 'A'}, fffd + "A"},                           // a cut character is one replacement
             Case{{0xF0, 0x80, 0x80}, fffd + fffd + fffd},                  // F0 never continues with 80
             Case{{0xED, 0xA0, 0x80}, fffd + fffd + fffd},                  // a surrogate
             Case{{0xC0, 0xAF}, fffd + fffd},                               // an overlong form
             Case{{0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},     // past U+10FFFF
             Case{{0xF0, 0x9F, 0x98}, fffd},
             Case{{'a', 256, 257, 258, 999, -1, 'b'}, "ab"},  // special and unknown ids give nothing
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bytesOf(t.decode(c.ids)), bytesOf(c.text));
    }
}

TEST(WhisperTokenizer, RefusesATokenizerItCannotDecodeWith) {
    struct Case {
        std::string text, message;
    };
    for (
        const Case& c : {
            // Some inputs have several faults, and the expected message fixes which is reported:
            // the empty token list also lacks a vocabulary, yet the missing token is named. In the
            // last case the JSON escape becomes a three-byte character outside the alphabet that
            // byte-level vocabularies use to stand for bytes, and the message quotes it as UTF-8.
            Case{"[1]", "tokenizer.json: not a JSON object"},
            Case{"{\"added_tokens\": []}", "tokenizer.json: no added token <|endoftext|>"},
            Case{
                R"({"added_tokens": [{"id": 2, "content": "<|endoftext|>"}, {"id": 3, "content": "<|startoftranscript|>"},
                      {"id": 4, "content": "<|notimestamps|>"}]})",
                "tokenizer.json: no model.vocab"},
            Case{R"({"added_tokens": [{"id": -2, "content": "<|endoftext|>"}]})",
                 "tokenizer.json: <|endoftext|> has the id -2, out of range"},
            Case{
                R"({"added_tokens": [{"id": 2, "content": "<|endoftext|>"}, {"id": 3, "content": "<|startoftranscript|>"},
                      {"id": 4, "content": "<|notimestamps|>"}], "model": {"vocab": {"a": 0, "\u4e2d": 1}}})",
                "tokenizer.json: the token \"\xE4\xB8\xAD\" is not byte-level"},
        }) {
        SCOPED_TRACE(c.text);
        try {
            WhisperTokenizer::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const MLStageError& e) {
            // The whole message must match here, unlike the substring searches in the config and
            // folder tests.
            EXPECT_EQ(e.text(), c.message);
        }
    }
}

}  // namespace
}  // namespace vantorelle
