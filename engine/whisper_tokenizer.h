#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// The decoding half of a Whisper model's byte-level tokenizer, from the tokenizer.json of its folder: the text of
// each ordinary token (every id below <|endoftext|>) as bytes, and the ids of the special tokens decoding starts and
// stops with, found by their text among the file's added tokens.
class WhisperTokenizer {
public:
    // Throws MLStageError::badArtifact("tokenizer.json: ...") for text that is not such a tokenizer: not JSON, no
    // vocabulary, a special token missing, an ordinary token that is not byte-level.
    static WhisperTokenizer parse(std::string_view json);

    int64_t endOfText() const { return endOfText_; }
    int64_t startOfTranscript() const { return startOfTranscript_; }
    int64_t noTimestamps() const { return noTimestamps_; }

    // The tokens' bytes one after another, as UTF-8: each maximal run that is not UTF-8 becomes one U+FFFD (the
    // Unicode practice, so a character cut between two tokens reads as one replacement). Ids that are not ordinary
    // tokens give nothing.
    std::string decode(std::span<const int64_t> ids) const;

private:
    int64_t endOfText_ = 0;
    int64_t startOfTranscript_ = 0;
    int64_t noTimestamps_ = 0;
    std::vector<std::string> bytes_;  // by id, for ids below endOfText_
};

}  // namespace vantorelle
