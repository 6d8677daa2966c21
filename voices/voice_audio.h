#pragma once

// Turning one of the user's recordings (a voicemail, a home video, a voice memo) into the engine's samples: decoded,
// mixed to mono at 16 kHz, cleaned, reduced to its speech and brought to a fixed level, with notes on what made it a
// poor source.
//
//   try {
//       const auto r = VoiceAudio::load("/home/me/voicemail.m4a");   // blocks for seconds: not on the main thread
//       for (const auto& note : r.notes) show(name + ": " + note.text());
//       encode(r.samples);                                           // mono float32 at 16000 Hz
//   } catch (const VoiceAudio::DecodeError& e) {
//       skip(e.localizedDescription());                              // "voicemail.m4a has no sound in it."
//   }

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantorelle {

class SoundClassifier;

namespace VoiceAudio {

inline constexpr int kTargetRate = 16000;

// A finding about a recording, shown to the user after the file's name.
class Note {
public:
    enum class Case {
        usedOneChannel,
        dcRemoved,
        veryQuiet,
        clipped,
        narrowband,
        mostlySilence,
        nonSpeechRemoved,
        speechNotFound,
        restLeftOut
    };

    static Note usedOneChannel(int64_t channels);
    static Note dcRemoved(float offset);
    static Note veryQuiet(float gain);
    static Note clipped(double fraction);
    static Note narrowband(double sampleRate);
    static Note mostlySilence(double activeFraction);
    static Note nonSpeechRemoved(double seconds, std::vector<std::string> kinds);
    static Note speechNotFound();
    // The recording is longer than is ever decoded: only its first minutes were used. It comes first of the notes.
    static Note restLeftOut(int64_t minutesUsed);

    Case kind() const { return case_; }
    // The user-facing sentence; numbers are written the same way whatever the user's locale.
    std::string text() const;

    bool operator==(const Note&) const = default;

private:
    explicit Note(Case c) : case_(c) {}

    Case case_;
    int64_t count_ = 0;
    float single_ = 0;
    double value_ = 0;
    std::vector<std::string> kinds_;
};

// Why a recording cannot be used at all. The carried string is the file's name, possibly followed by a reason.
class DecodeError : public std::exception {
public:
    enum class Case { unreadable, noAudioTrack, silent };

    static DecodeError unreadable(std::string name) { return {Case::unreadable, std::move(name)}; }
    static DecodeError noAudioTrack(std::string name) { return {Case::noAudioTrack, std::move(name)}; }
    static DecodeError silent(std::string name) { return {Case::silent, std::move(name)}; }

    Case kind() const noexcept { return case_; }
    const std::string& name() const noexcept { return name_; }
    // "voicemail.m4a isn't an audio file this app can read."
    std::string localizedDescription() const { return rendered_; }
    const char* what() const noexcept override { return rendered_.c_str(); }

    friend bool operator==(const DecodeError& a, const DecodeError& b) {
        return a.case_ == b.case_ && a.name_ == b.name_;
    }

private:
    DecodeError(Case c, std::string name);

    Case case_;
    std::string name_;
    std::string rendered_;
};

struct Result {
    std::vector<float> samples;  // the kept speech, mono at 16000 Hz, at an RMS of 0.04
    std::vector<Note> notes;     // each case at most once, in the order they were found
    double seconds = 0;          // samples.size() / 16000
};

// Decodes, cleans and selects the speech of an audio or movie file: at most its first twenty minutes, so a long or
// hostile file cannot take the computer's memory. Throws DecodeError and nothing else.
Result load(const std::filesystem::path& url);
// The same with another classifier deciding what is speech.
Result load(const std::filesystem::path& url, SoundClassifier& classifier);

// A media file's duration in seconds; 0 when none can be found. Never throws.
double duration(const std::filesystem::path& url);

// Root mean square, summed in double precision; 0 for no samples.
float rms(std::span<const float> samples);

}  // namespace VoiceAudio
}  // namespace vantorelle
