/*
 * Checks that the classifier separates speech from music, noise and silence, and that the speech
 * mask built on it keeps the right parts of a recording. Samples come from recorded speech or from
 * sox, at 16 kHz. Some tests look at the classifier's one-second windows directly; others pass the
 * samples through VoiceAudio::energyGate to find the loud cells and then through
 * VoiceAudio::speechMask to see which of them count as speech. The limits are shares, not exact
 * matches, and a failing check on speech or generated sound prints the measures of each window.
 */
#include "voices/dsp_sound_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/voices/media_fixtures.h"
#include "voices/speech_selection.h"

namespace vantorelle {
namespace {

using testing::quoted;
using testing::readPcm16;
using testing::runTool;
using testing::speechData;
using testing::TempDir;

// How a recording's loud cells fare: the share the classifier calls speech, or nullopt when it hears speech nowhere.
std::optional<double> speechShareOfActiveCells(const std::vector<float>& x) {
    // Gives one flag per cell of 320 samples, or 20 ms. Its length is passed on to speechMask so
    // that index i means the same cell in both.
    const auto active = VoiceAudio::energyGate(x);
    DspSoundClassifier classifier;
    const auto mask = VoiceAudio::speechMask(x, static_cast<int64_t>(active.size()), classifier);
    // A missing mask means no speech was found at all, which the tests on music and noise expect;
    // it is kept distinct from a share of 0.
    if (!mask) return std::nullopt;
    size_t loud = 0, speech = 0;
    for (size_t i = 0; i < active.size(); ++i) {
        loud += active[i];
        // Quiet cells are left out of both counts, so pauses between words do not lower the share.
        speech += active[i] && mask->speech[i];
    }
    return static_cast<double>(speech) / static_cast<double>(loud);
}

// Text for failing checks: one line per window with its top label and the measures behind it.
// gtest evaluates streamed messages only on failure, so passing checks do not pay for this second
// analysis.
std::string describe(const std::vector<float>& x) {
    std::string out;
    DspSoundClassifier classifier;
    const auto results = *classifier.analyze(x);
    const auto measures = DspSoundClassifier::measure(x);
    for (size_t i = 0; i < results.size(); ++i) {
        // Relies on analyze and measure cutting the samples into the same windows in the same
        // order.
        const auto& m = measures[i];
        char line[200];
        std::snprintf(line, sizeof line,
                      "%5.2f s %-8s %.2f | voiced %.2f flat %.2f depth %.1f syllabic %.2f steady %.2f "
                      "gliding %.2f changes %.1f\n",
                      results[i].start, results[i].classifications[0].identifier.c_str(),
                      results[i].classifications[0].confidence, m.voiced, m.flatness, m.depth, m.syllabic,
                      m.steadyPitch, m.glidingPitch, m.voicingChanges);
        out += line;
    }
    return out;
}

TEST(DspSoundClassifier, RecordedHumanSpeechIsSpeech) {
    const char* recordings[] = {
        "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
        "goforward.raw",
        "numbers.raw",
        "something.raw",
        "cards/001.wav",
        "cards/002.wav",
        "cards/003.wav",
        "cards/004.wav",
        "cards/005.wav",
    };
    for (const char* name : recordings) {
        SCOPED_TRACE(name);
        const auto x = readPcm16(speechData(name));
        // More than one second of samples is required, so an empty or cut-off recording stops the
        // test here instead of giving a misleading share.
        ASSERT_GT(x.size(), 16000u);
        const auto share = speechShareOfActiveCells(x);
        ASSERT_TRUE(share.has_value()) << describe(x);
        // Up to a tenth of the loud cells may be missed.
        EXPECT_GE(*share, 0.9) << describe(x);
    }
}

TEST(DspSoundClassifier, SpeechOverBackgroundNoiseIsSpeech) {
    TempDir dir;
    const auto speech = dir / "speech.wav";
    const auto noisy = dir / "noisy.wav";
    // The raw file has no header, so its rate, sample type and channel count must be spelled out.
    // Dithering is off, which keeps random noise out of the conversion.
    ASSERT_TRUE(runTool("sox -D -t raw -r 16000 -e signed -b 16 -c 1 " + quoted(speechData("goforward.raw")) + " " +
                        quoted(speech)));
    // Pink noise about 8 dB below the speech, like a voicemail from a busy street.
    ASSERT_TRUE(runTool("sox -D -R -m " + quoted(speech) + " \"|sox -D -R -n -r 16000 -c 1 -b 16 -p synth 2.786 " +
                        "pinknoise vol 0.05\" " + quoted(noisy)));
    const auto x = readPcm16(noisy);
    const auto share = speechShareOfActiveCells(x);
    ASSERT_TRUE(share.has_value()) << describe(x);
    EXPECT_GE(*share, 0.9) << describe(x);
}

TEST(DspSoundClassifier, ShortAndSilentRecordings) {
    DspSoundClassifier classifier;
    // No samples give an empty list, not a failure.
    EXPECT_TRUE(classifier.analyze({})->empty());
    // Under a second: one window, as if padded with silence to a full second.
    const auto shortOne = classifier.analyze(std::vector<float>(8000, 0.0f));
    // Half a second of samples still yields a window, reported with the full duration of 1.0.
    ASSERT_EQ(shortOne->size(), 1u);
    EXPECT_EQ((*shortOne)[0].start, 0.0);
    EXPECT_EQ((*shortOne)[0].duration, 1.0);
    EXPECT_EQ((*shortOne)[0].classifications.front().identifier, "silence");
    // 2.5 s: windows start every 0.25 s while a whole second fits.
    const auto windows = classifier.analyze(std::vector<float>(40000, 0.0f));
    // (2.5 - 1) / 0.25 + 1 = 7 windows, the last starting at 6 * 0.25 = 1.5 s.
    ASSERT_EQ(windows->size(), 7u);
    EXPECT_EQ(windows->back().start, 1.5);
}

// Sounds that are not speech, made with sox: steady, rhythmic, tonal and noisy.
struct Sound {
    const char* name;
    // Passed to sox as its effects. A colon starts a new chain of effects, which is how several
    // notes follow one another in one file.
    const char* synth;
    const char* top;  // the label most windows should carry
};
// Each sound lasts 3 or 4 seconds, giving 9 or 13 windows; the checks on shares below depend on
// having that many.
const Sound kSounds[] = {
    {"tone", "synth 4 sine 440 vol 0.3", "music"},
    {"chord", "synth 4 sine 261.63 sine 329.63 sine 392 remix - vol 0.3", "music"},
    {"plucked chords",
     "synth 0.5 pluck C4 pluck E4 pluck G4 : synth 0.5 pluck F4 pluck A4 pluck C5 : synth 0.5 pluck G3 pluck B3 "
     "pluck D4 : synth 0.5 pluck C4 pluck E4 pluck G4 : synth 0.5 pluck A3 pluck C4 pluck E4 : synth 0.5 pluck F3 "
     "pluck A3 pluck C4 : synth 0.5 pluck G3 pluck B3 pluck D4 : synth 0.5 pluck C4 pluck E4 pluck G4 remix - vol 0.3",
     "music"},
    {"melody",
     "synth 0.25 pluck C4 : synth 0.25 pluck E4 : synth 0.25 pluck G4 : synth 0.25 pluck C5 : "
     "synth 0.25 pluck A4 : synth 0.25 pluck F4 : synth 0.25 pluck D4 : synth 0.25 pluck G4 : synth 0.25 pluck C4 : "
     "synth 0.25 pluck E4 : synth 0.25 pluck G4 : synth 0.25 pluck C5 vol 0.3",
     "music"},
    // Four short notes a second, each fading out: a loudness rhythm in the syllable range, but a pitch that holds.
    {"staccato",
     "synth 0.25 pluck C4 fade 0 0.25 0.2 : synth 0.25 pluck E4 fade 0 0.25 0.2 : synth 0.25 pluck G4 "
     "fade 0 0.25 0.2 : synth 0.25 pluck C5 fade 0 0.25 0.2 : synth 0.25 pluck A4 fade 0 0.25 0.2 : synth 0.25 "
     "pluck F4 fade 0 0.25 0.2 : synth 0.25 pluck D4 fade 0 0.25 0.2 : synth 0.25 pluck G4 fade 0 0.25 0.2 : "
     "synth 0.25 pluck C4 fade 0 0.25 0.2 : synth 0.25 pluck E4 fade 0 0.25 0.2 : synth 0.25 pluck G4 fade 0 0.25 "
     "0.2 : synth 0.25 pluck C5 fade 0 0.25 0.2 vol 0.3",
     "music"},
    {"white noise", "synth 3 whitenoise vol 0.2", "noise"},
    {"pink noise", "synth 3 pinknoise vol 0.2", "noise"},
};

class DspSoundClassifierSounds : public ::testing::Test {
protected:
    // Writes every sound to the same file, which is fine because the samples are read into memory
    // before the next call. A failed sox run is recorded, but the function still goes on to read.
    std::vector<float> make(const Sound& s) {
        const auto p = dir_ / "sound.wav";
        EXPECT_TRUE(runTool("sox -D -R -n -r 16000 -c 1 -b 16 " + quoted(p) + " " + s.synth));
        return readPcm16(p);
    }
    TempDir dir_;
};

TEST_F(DspSoundClassifierSounds, ToneMusicAndNoiseAreNotSpeech) {
    DspSoundClassifier classifier;
    for (const auto& s : kSounds) {
        SCOPED_TRACE(s.name);
        const auto x = make(s);
        // At least two seconds, or five windows, so that a truncated file cannot pass on one or
        // two lucky windows.
        ASSERT_GE(x.size(), 32000u);
        const auto results = classifier.analyze(x);
        ASSERT_TRUE(results);
        size_t top = 0;
        for (const auto& r : *results) {
            for (const auto& c : r.classifications) {
                if (c.identifier == "speech") {
                    // Speech may appear among a window's labels, at any rank, as long as its
                    // confidence stays below one half.
                    EXPECT_LT(c.confidence, 0.5) << r.start << " s\n" << describe(x);
                }
            }
            top += r.classifications.front().identifier == s.top;
        }
        // Nine tenths in whole numbers. With 13 windows, 12 must carry the expected label; with 9
        // windows, all 9 must, as 8 * 10 is less than 81.
        EXPECT_GE(top * 10, results->size() * 9) << describe(x);
        // The mask must find no speech anywhere, which is stricter than a low share.
        EXPECT_FALSE(speechShareOfActiveCells(x).has_value());
    }
}

// Puts each sound between two spoken recordings and counts separately how many loud cells of
// speech survive and how many of the sound are removed.
TEST_F(DspSoundClassifierSounds, MusicBetweenSpeechIsDroppedAndTheSpeechKept) {
    const auto before = readPcm16(speechData("goforward.raw"));
    const auto after = readPcm16(speechData("numbers.raw"));
    for (const auto& s : kSounds) {
        SCOPED_TRACE(s.name);
        const auto sound = make(s);
        std::vector<float> x = before;
        x.insert(x.end(), sound.begin(), sound.end());
        x.insert(x.end(), after.begin(), after.end());

        const auto active = VoiceAudio::energyGate(x);
        DspSoundClassifier classifier;
        const auto mask = VoiceAudio::speechMask(x, static_cast<int64_t>(active.size()), classifier);
        ASSERT_TRUE(mask);
        // Borders in cells, rounded down. A sound of 3 s is 48000 / 320 = 150 cells; a cell that a
        // border cuts through is counted with whatever follows it.
        const size_t soundFrom = before.size() / 320, soundTo = (before.size() + sound.size()) / 320;
        size_t speechCells = 0, speechKept = 0, soundCells = 0, soundDropped = 0;
        for (size_t i = 0; i < active.size(); ++i) {
            // Quiet cells belong to neither total.
            if (!active[i]) continue;
            const bool inSound = i >= soundFrom && i < soundTo;
            (inSound ? soundCells : speechCells)++;
            if (inSound && !mask->speech[i]) ++soundDropped;
            if (!inSound && mask->speech[i]) ++speechKept;
        }
        // Windows that straddle a border hear both sounds, so a few cells next to the speech may go either way.
        EXPECT_GE(static_cast<double>(speechKept) / static_cast<double>(speechCells), 0.95) << describe(x);
        // If all 150 cells of a 3 s sound are loud, at least 135 must be dropped. The limit is
        // looser than the one for speech because the border windows lie at both ends of the sound.
        EXPECT_GE(static_cast<double>(soundDropped) / static_cast<double>(soundCells), 0.9) << describe(x);
    }
}

}  // namespace
}  // namespace vantorelle
