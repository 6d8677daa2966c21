#include "engine/whisper_tokenizer.h"

#include <array>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"

namespace vantorelle {

namespace {

using nlohmann::json;

// Far above any published vocabulary; keeps a hostile file from sizing the id table at will.
constexpr int64_t kMaxTokenId = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
    throw MLStageError::badArtifact("tokenizer.json: " + what);
}

// Byte-level tokenizers spell every byte as one printable character: bytes that print as themselves in Latin-1 keep
// their code point, and the others (controls, the blank, a few Latin-1 gaps) take 256, 257, ... in byte order. This
// is the inverse: the byte each of those code points stands for, or -1.
const std::array<int, 512>& byteOfCodePoint() {
    static const std::array<int, 512> table = [] {
        std::array<int, 512> t;
        t.fill(-1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[printable ? b : next++] = b;
        }
        return t;
    }();
    return table;
}

// The bytes a token's text stands for. The text is valid UTF-8 (the JSON parser checks that).
bool tokenBytes(const std::string& text, std::string& out) {
    out.clear();
    const auto& table = byteOfCodePoint();
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        if (lead < 0x80)
            cp = lead, n = 1;
        else if (lead < 0xE0)
            cp = lead & 0x1F, n = 2;
        else if (lead < 0xF0)
            cp = lead & 0x0F, n = 3;
        else
            cp = lead & 0x07, n = 4;
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (cp >= table.size() || table[cp] < 0) return false;
        out.push_back(static_cast<char>(table[cp]));
    }
    return true;
}

int64_t tokenId(const json& v, const std::string& what) {
    if (!v.is_number_integer()) fail(what + " has no integer id");
    const int64_t id = v.get<int64_t>();
    if (id < 0 || id >= kMaxTokenId) fail(what + " has the id " + std::to_string(id) + ", out of range");
    return id;
}

// Appends `text`, each maximal subpart of an ill-formed sequence replaced by U+FFFD (Unicode's Table 3-7 gives the
// well-formed sequences: the ranges of the second byte depend on the first).
void appendSanitized(const std::string& text, std::string& out) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            n = 2;
        else if (b == 0xE0)
            n = 3, lo = 0xA0;
        else if (b == 0xED)
            n = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF)
            n = 3;
        else if (b == 0xF0)
            n = 4, lo = 0x90;
        else if (b == 0xF4)
            n = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3)
            n = 4;
        // The run ends before the first byte that cannot continue it; that byte starts the next one.
        size_t j = i + 1;
        for (size_t k = 1; k < n; ++k, ++j) {
            const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
            if (j >= text.size() || at(j) < low || at(j) > high) break;
        }
        if (n > 0 && j == i + n)
            out.append(text, i, n);
        else
            out.append("\xEF\xBF\xBD");
        i = j;
    }
}

}  // namespace

WhisperTokenizer WhisperTokenizer::parse(std::string_view text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        fail(std::string("not JSON: ") + e.what());
    }
    if (!root.is_object()) fail("not a JSON object");

    WhisperTokenizer t;
    int64_t* specials[] = {&t.endOfText_, &t.startOfTranscript_, &t.noTimestamps_};
    const char* names[] = {"<|endoftext|>", "<|startoftranscript|>", "<|notimestamps|>"};
    bool found[3] = {};
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        for (const json& token : *added) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            if (content == token.end() || !content->is_string()) continue;
            for (int k = 0; k < 3; ++k)
                if (!found[k] && *content == names[k]) {
                    *specials[k] = tokenId(token.contains("id") ? token["id"] : json(), names[k]);
                    found[k] = true;
                }
        }
    }
    for (int k = 0; k < 3; ++k)
        if (!found[k]) fail(std::string("no added token ") + names[k]);

    const auto model = root.find("model");
    const json* vocab = nullptr;
    if (model != root.end() && model->is_object())
        if (const auto it = model->find("vocab"); it != model->end() && it->is_object()) vocab = &*it;
    if (!vocab) fail("no model.vocab");
    t.bytes_.resize(static_cast<size_t>(t.endOfText_));
    std::string bytes;
    for (const auto& [token, id] : vocab->items()) {
        const int64_t i = tokenId(id, "the token \"" + token + "\"");
        if (i >= t.endOfText_) continue;
        if (!tokenBytes(token, bytes)) fail("the token \"" + token + "\" is not byte-level");
        t.bytes_[static_cast<size_t>(i)] = bytes;
    }
    return t;
}

std::string WhisperTokenizer::decode(std::span<const int64_t> ids) const {
    std::string raw;
    for (int64_t id : ids)
        if (id >= 0 && id < endOfText_) raw += bytes_[static_cast<size_t>(id)];
    std::string out;
    appendSanitized(raw, out);
    return out;
}

}  // namespace vantorelle
