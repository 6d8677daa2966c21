#include "voices/voice_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/voices/media_fixtures.h"
#include "tests/voices/scripted_classifier.h"

namespace vantorelle::VoiceAudio {

inline void PrintTo(const Note& n, std::ostream* os) {
    *os << '"' << n.text() << '"';
}
inline void PrintTo(const DecodeError& e, std::ostream* os) {
    *os << e.localizedDescription();
}

namespace {

using testing::cellWindow;
using testing::quoted;
using testing::runTool;
using testing::ScriptedClassifier;
using testing::speechData;
using testing::TempDir;
using testing::writeFloatWav;

std::vector<std::string> textsOf(const std::vector<Note>& notes) {
    std::vector<std::string> texts;
    for (const auto& n : notes) texts.push_back(n.text());
    return texts;
}

// Every window speech: decoding is tested without the classifier's judgement.
ScriptedClassifier allSpeech() {
    return ScriptedClassifier({{0.0, 1e6, {{"speech", 1.0}}}});
}

// A full-scale-free signal with no DC: +a, -a, +a, ...
std::vector<float> alternating(size_t n, float a) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = i % 2 ? -a : a;
    return x;
}

TEST(VoiceAudioNote, Texts) {
    struct Case {
        Note note;
        const char* text;
    };
    const Case cases[] = {
        {Note::usedOneChannel(2), "only 1 of 2 channels carried sound \u2014 used that one"},
        {Note::dcRemoved(-0.0123f), "removed a DC offset of -0.012"},
        {Note::dcRemoved(0.02f), "removed a DC offset of 0.020"},
        {Note::veryQuiet(25.0f), "very quiet \u2014 lifted 25\u00d7, so any hiss came up too"},
        {Note::veryQuiet(20.5f),
         "very quiet \u2014 lifted 20\u00d7, so any hiss came up too"},  // printf rounds to even
        {Note::clipped(0.02), "2.0% of it is clipped"},
        {Note::clipped(0.00123), "0.1% of it is clipped"},
        {Note::narrowband(8000), "recorded at 8000 Hz, so it has no detail above 4000 Hz"},
        {Note::narrowband(11025), "recorded at 11025 Hz, so it has no detail above 5512 Hz"},
        {Note::mostlySilence(0.2), "only 20% of it is speech \u2014 the gaps were left out"},
        {Note::nonSpeechRemoved(3.0, {"music", "laughter"}),
         "left out 3 s of music and laughter \u2014 only the speech was used"},
        {Note::nonSpeechRemoved(1.26, {"applause"}), "left out 1 s of applause \u2014 only the speech was used"},
        {Note::nonSpeechRemoved(1.0, {}), "left out 1 s of sound that wasn't speech \u2014 only the speech was used"},
        {Note::speechNotFound(), "the speech never rose above the background, so all of it was used"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.note.text(), c.text);
}

TEST(VoiceAudioNote, TextsIgnoreTheUsersLocale) {
    // A German user's locale writes "0,020" and groups thousands; the notes must not follow it.
    TempDir locales;
    ASSERT_TRUE(runTool("localedef -i de_DE -f UTF-8 " + quoted(locales / "de_DE.UTF-8")));
    testing::ScopedEnv path("LOCPATH", locales.path().string());
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the locale must be in effect for this test to mean anything";

    const std::vector<std::string> texts =
        textsOf({Note::dcRemoved(0.02f), Note::clipped(0.02), Note::narrowband(11025), Note::usedOneChannel(12345)});
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(texts, (std::vector<std::string>{"removed a DC offset of 0.020", "2.0% of it is clipped",
                                               "recorded at 11025 Hz, so it has no detail above 5512 Hz",
                                               "only 1 of 12345 channels carried sound \u2014 used that one"}));
}

TEST(VoiceAudioNote, EqualWhenCaseAndPayloadsAreEqual) {
    EXPECT_EQ(Note::nonSpeechRemoved(2.0, {"music"}), Note::nonSpeechRemoved(2.0, {"music"}));
    EXPECT_NE(Note::nonSpeechRemoved(2.0, {"music"}), Note::nonSpeechRemoved(2.0, {"music", "singing"}));
    EXPECT_NE(Note::nonSpeechRemoved(2.0, {}), Note::nonSpeechRemoved(2.5, {}));
    EXPECT_NE(Note::clipped(0.5), Note::mostlySilence(0.5));
    EXPECT_NE(Note::dcRemoved(0.01f), Note::veryQuiet(0.01f));
    EXPECT_EQ(Note::speechNotFound(), Note::speechNotFound());
}

TEST(VoiceAudioDecodeError, Descriptions) {
    EXPECT_EQ(DecodeError::unreadable("a.wav").localizedDescription(), "a.wav isn't an audio file this app can read.");
    EXPECT_EQ(DecodeError::unreadable("a.wav (bad)").localizedDescription(),
              "a.wav (bad) isn't an audio file this app can read.");
    EXPECT_EQ(DecodeError::noAudioTrack("b.mp4").localizedDescription(), "b.mp4 has no sound in it.");
    EXPECT_EQ(DecodeError::silent("c.m4a").localizedDescription(), "c.m4a is silent.");
    EXPECT_STREQ(DecodeError::silent("c.m4a").what(), "c.m4a is silent.");
}

TEST(VoiceAudioRms, SumsInDoublePrecision) {
    EXPECT_EQ(rms({}), 0.0f);
    EXPECT_FLOAT_EQ(rms(alternating(1000, 0.5f)), 0.5f);
    // A million samples of 0.1 plus one of 1000: float accumulation would lose the small ones' share.
    std::vector<float> x(1000000, 0.1f);
    x.push_back(1000.0f);
    EXPECT_FLOAT_EQ(rms(x), static_cast<float>(std::sqrt((1e6 * 0.01 + 1e6) / 1000001.0)));
}

class VoiceAudioFiles : public ::testing::Test {
protected:
    // Recorded human speech as a 16 kHz 16-bit WAV file: 2.8 s, spoken close to the microphone, no DC offset.
    std::filesystem::path speech() {
        const auto p = dir_ / "speech.wav";
        if (!std::filesystem::exists(p)) {
            EXPECT_TRUE(runTool("sox -D -t raw -r 16000 -e signed -b 16 -c 1 " + quoted(speechData("goforward.raw")) +
                                " " + quoted(p)));
        }
        return p;
    }
    // The speech run through sox (without dither, which would put noise in silent channels) with the given output
    // options and effects.
    std::filesystem::path soxed(const std::string& name, const std::string& outputOptions,
                                const std::string& effects = "") {
        const auto p = dir_ / name;
        EXPECT_TRUE(runTool("sox -D " + quoted(speech()) + " " + outputOptions + " " + quoted(p) + " " + effects));
        return p;
    }
    std::filesystem::path floatWav(const std::string& name, const std::vector<float>& samples, int rate = 16000,
                                   int channels = 1) {
        const auto p = dir_ / name;
        writeFloatWav(p, samples, rate, channels);
        return p;
    }
    DecodeError loadError(const std::filesystem::path& p) {
        try {
            load(p);
        } catch (const DecodeError& e) {
            return e;
        }
        ADD_FAILURE() << p << " loaded";
        return DecodeError::unreadable("");
    }

    TempDir dir_;
};

TEST_F(VoiceAudioFiles, RecordingsGiveTheirNotes) {
    struct Case {
        const char* name;
        const char* options;
        const char* effects;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"plain.wav", "", "", {}},
        {"cd.wav", "-r 44100", "", {}},
        {"phone.wav", "-r 8000", "", {"recorded at 8000 Hz, so it has no detail above 4000 Hz"}},
        {"old.wav", "-r 11025", "", {"recorded at 11025 Hz, so it has no detail above 5512 Hz"}},
        {"wide.wav", "-r 22050", "", {}},
        {"one-live-channel.wav", "", "remix 1 0", {"only 1 of 2 channels carried sound \u2014 used that one"}},
        {"two-of-three.wav", "", "remix 1 1 0", {}},
        {"offset.wav", "", "dcshift 0.02", {"removed a DC offset of 0.020"}},
        {"offset-8k-stereo.wav",
         "-r 8000",
         "dcshift -0.0123 remix 1 0",
         {"only 1 of 2 channels carried sound \u2014 used that one", "removed a DC offset of -0.012",
          "recorded at 8000 Hz, so it has no detail above 4000 Hz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = soxed(c.name, c.options, c.effects);
        const Result r = load(p);  // the real classifier: the speech must survive it untouched
        EXPECT_EQ(textsOf(r.notes), c.notes);
        EXPECT_GT(r.seconds, 1.8);
        EXPECT_LT(r.seconds, 2.8);
        EXPECT_EQ(r.seconds, static_cast<double>(r.samples.size()) / 16000.0);
        EXPECT_NEAR(rms(r.samples), 0.04f, 1e-5f);
    }
}

TEST_F(VoiceAudioFiles, ClippedRecordingCountsItsClippedSamples) {
    const auto p = soxed("loud.wav", "", "vol 6");
    // Counted here from the file's own 16-bit samples, independently of the decoder.
    const auto raw = testing::readPcm16(p);
    const double fraction =
        static_cast<double>(std::count_if(raw.begin(), raw.end(), [](float v) { return std::fabs(v) > 0.99f; })) /
        static_cast<double>(raw.size());
    ASSERT_GT(fraction, 0.001);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.1f%% of it is clipped", fraction * 100);
    EXPECT_EQ(textsOf(load(p).notes), std::vector<std::string>{expected});
}

TEST_F(VoiceAudioFiles, LiveChannelsAreScaledBackBeforeLevelling) {
    // Quiet speech needs a lift; the lift shows whether a silent channel halved the mix or not.
    auto classifier = allSpeech();
    const auto gainOf = [&](const std::filesystem::path& p) {
        const Result r = load(p, classifier);
        EXPECT_FALSE(r.notes.empty());
        EXPECT_EQ(r.notes.back().kind(), Note::Case::veryQuiet);
        return r.notes.back().text();
    };
    const std::string mono = gainOf(soxed("quiet.wav", "", "vol 0.05"));
    EXPECT_EQ(gainOf(soxed("quiet-stereo.wav", "", "vol 0.05 remix 1 0")), mono);
    EXPECT_EQ(gainOf(soxed("quiet-three.wav", "", "vol 0.05 remix 1 0 1")), mono);

    // The stereo file's speech comes back sample for sample like the mono file's.
    const Result a = load(speech(), classifier);
    const Result b = load(soxed("stereo.wav", "", "remix 1 0"), classifier);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (size_t i = 0; i < a.samples.size(); i += 97) ASSERT_NEAR(a.samples[i], b.samples[i], 1e-6f) << i;
}

TEST_F(VoiceAudioFiles, ExactThresholdsOfTheChecks) {
    // 64000 samples (200 cells) of steady sound, every cell active, every window speech.
    auto classifier = allSpeech();
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<std::string> notes;
    };
    std::vector<Case> cases;
    auto clippedAt = [](size_t count) {
        auto x = alternating(64000, 0.1f);
        for (size_t i = 0; i < count; ++i) x[i * 900] = (i % 2) ? -1.0f : 1.0f;
        return x;
    };
    cases.push_back({"0.1% clipped: no note", clippedAt(64), {}});
    cases.push_back({"just over 0.1% clipped", clippedAt(65), {"0.1% of it is clipped"}});
    auto offset = [](float mean) {
        auto x = alternating(64000, 0.1f);
        for (float& v : x) v += mean;
        return x;
    };
    cases.push_back({"mean just under 0.005 stays", offset(0.0049f), {}});
    cases.push_back({"mean just over 0.005 is removed", offset(0.0051f), {"removed a DC offset of 0.005"}});
    cases.push_back({"mean of -0.0123 is removed", offset(-0.0123f), {"removed a DC offset of -0.012"}});
    cases.push_back({"gain of 20: no note", alternating(64000, 0.002f), {}});
    cases.push_back(
        {"gain of 25", alternating(64000, 0.0016f), {"very quiet \u2014 lifted 25\u00d7, so any hiss came up too"}});
    std::vector<float> gaps = alternating(64000, 0.0001f);  // 20 % of the cells loud, in one stretch
    std::fill(gaps.begin() + 20 * 320, gaps.begin() + 60 * 320, 0.1f);
    for (size_t i = 20 * 320; i < 60 * 320; i += 2) gaps[i] = -0.1f;
    cases.push_back({"mostly silence", gaps, {"only 20% of it is speech \u2014 the gaps were left out"}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = load(floatWav("steady.wav", c.samples), classifier);
        EXPECT_EQ(textsOf(r.notes), c.notes);
    }
}

// Fault: one NaN or infinity in a float recording made every returned sample NaN, with the note "removed a DC offset
// of inf", and the load succeeded. Such a sample now counts as 0: the result is that of the same file with zeros.
TEST_F(VoiceAudioFiles, SamplesThatAreNotFiniteCountAsZero) {
    auto classifier = allSpeech();
    const std::vector<float> clean = alternating(64000, 0.1f);
    std::vector<float> zeroed = clean;
    std::vector<float> broken = clean;
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<size_t, float> bad[] = {
        {100, std::numeric_limits<float>::quiet_NaN()}, {30001, inf}, {50002, -inf}};
    for (const auto& [at, value] : bad) {
        zeroed[at] = 0.0f;
        broken[at] = value;
    }
    const Result expected = load(floatWav("zeroed.wav", zeroed), classifier);
    const Result r = load(floatWav("broken.wav", broken), classifier);
    EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(r.samples, expected.samples);
    EXPECT_EQ(textsOf(r.notes), textsOf(expected.notes));
}

// Fault: a 2 KB file whose header said 1 Hz was resampled 16,000-fold (11 s and 190 MB for "585 s" of audio).
TEST_F(VoiceAudioFiles, RatesOutsideFourThousandTo768000AreUnreadable) {
    auto classifier = allSpeech();
    for (const int rate : {1, 3999, 4000, 768000, 768001}) {
        SCOPED_TRACE(rate);
        const auto file = floatWav("rate.wav", alternating(static_cast<size_t>(std::max(rate, 500)), 0.1f), rate);
        if (rate < 4000 || rate > 768000) {
            EXPECT_EQ(loadError(file), DecodeError::unreadable("rate.wav"));
        } else {
            EXPECT_NEAR(load(file, classifier).seconds, 1.0, 0.01);
        }
    }
}

// Runs in a forked child with 24 MB of address space to spare: exits 0 when load() throws DecodeError, as it must
// for every failure; any other exception ends the child abnormally.
[[noreturn]] void loadWithTooLittleMemory(const std::filesystem::path& p) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const rlim_t room = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (24ull << 20);
    const rlimit limit{room, room};
    setrlimit(RLIMIT_AS, &limit);
    try {
        load(p);
    } catch (const DecodeError&) {
        std::exit(0);
    }
    std::exit(1);
}

// Fault: memory exhaustion escaped load() as std::bad_alloc, where its callers expect DecodeError only.
TEST_F(VoiceAudioFiles, ExhaustedMemoryIsADecodeError) {
    // Ten minutes: 38 MB of samples at 16 kHz.
    const auto p = dir_ / "long.wav";
    ASSERT_TRUE(runTool("sox -D -n -r 8000 -b 8 -c 1 " + quoted(p) + " synth 600 whitenoise vol 0.3"));
    EXPECT_EXIT(loadWithTooLittleMemory(p), ::testing::ExitedWithCode(0), "");
}

TEST_F(VoiceAudioFiles, TooLittleSpeechFallsBackToTheWholeRecording) {
    // 100 loud cells; the classifier hears speech in a few of them and music around them.
    const auto p = floatWav("short-speech.wav", alternating(32000, 0.1f));
    const auto script = [](int speechCells) {
        std::vector<ClassificationResult> w;
        for (int i = 0; i < 4; ++i) w.push_back(cellWindow(0, 40, {{"music", 0.9}}));
        w.push_back(cellWindow(40, 40 + speechCells, {{"speech", 0.9}}));
        for (int i = 0; i < 4; ++i) w.push_back(cellWindow(40 + speechCells, 100, {{"music", 0.9}}));
        return w;
    };
    ScriptedClassifier three(script(3));
    const Result kept = load(p, three);
    EXPECT_EQ(kept.samples.size(), 960u);
    EXPECT_EQ(kept.notes, (std::vector<Note>{Note::nonSpeechRemoved(97 * 0.02, {"music"})}));
    EXPECT_EQ(textsOf(kept.notes), std::vector<std::string>{"left out 2 s of music \u2014 only the speech was used"});

    ScriptedClassifier two(script(2));
    const Result whole = load(p, two);
    EXPECT_EQ(whole.samples.size(), 32000u);
    EXPECT_EQ(whole.seconds, 2.0);
    EXPECT_EQ(whole.notes, (std::vector<Note>{Note::nonSpeechRemoved(98 * 0.02, {"music"}), Note::speechNotFound()}));
}

TEST_F(VoiceAudioFiles, MusicBetweenTheSpeechIsLeftOut) {
    const auto music = dir_ / "music.wav";
    ASSERT_TRUE(
        runTool("sox -D -R -n -r 16000 -c 1 -b 16 " + quoted(music) +
                " synth 0.5 pluck C4 pluck E4 pluck G4 : synth 0.5 pluck F4 pluck A4 pluck C5 : synth 0.5 pluck "
                "G3 pluck B3 pluck D4 : synth 0.5 pluck C4 pluck E4 pluck G4 : synth 0.5 pluck A3 pluck C4 "
                "pluck E4 : synth 0.5 pluck G3 pluck B3 pluck D4 remix - vol 0.3"));
    const auto video = dir_ / "birthday.wav";
    ASSERT_TRUE(
        runTool("sox -D " + quoted(speech()) + " " + quoted(music) + " " + quoted(speech()) + " " + quoted(video)));
    const Result r = load(video);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_THAT(r.notes[0].text(), ::testing::MatchesRegex("left out [23] s of music — only the speech was used"));
    const Result alone = load(speech());
    // Both stretches of speech, joined by what is left of the pause the music became.
    EXPECT_GT(r.seconds, 2 * alone.seconds);
    EXPECT_LT(r.seconds, 2 * alone.seconds + 0.5);
}

TEST_F(VoiceAudioFiles, CompressedAudioAndMovies) {
    const auto wav = speech();
    const Result reference = load(wav);
    struct Case {
        const char* name;
        std::string command;  // {in} and {out} are filled in
    };
    const std::vector<Case> cases = {
        {"voice.mp3", "ffmpeg -y -i {in} -c:a libmp3lame -b:a 64k {out}"},
        {"memo.m4a", "ffmpeg -y -i {in} -c:a aac -b:a 64k {out}"},
        {"voice.flac", "ffmpeg -y -i {in} -c:a flac {out}"},
        {"voice.ogg", "ffmpeg -y -i {in} -c:a libvorbis {out}"},
        {"voice.opus", "ffmpeg -y -i {in} -c:a libopus {out}"},
        {"home-video.mp4",
         "ffmpeg -y -f lavfi -i testsrc=size=96x64:rate=5 -i {in} -shortest -c:v mpeg4 -c:a aac {out}"},
        {"clip.mov",
         "ffmpeg -y -f lavfi -i testsrc=size=96x64:rate=5 -i {in} -shortest -c:v mpeg4 -c:a pcm_s16le {out}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.command;
        command.replace(command.find("{in}"), 4, quoted(wav));
        command.replace(command.find("{out}"), 5, quoted(dir_ / c.name));
        ASSERT_TRUE(runTool(command));
        const Result r = load(dir_ / c.name);
        EXPECT_EQ(textsOf(r.notes), std::vector<std::string>{});
        EXPECT_NEAR(r.seconds, reference.seconds, 0.25);
        EXPECT_NEAR(duration(dir_ / c.name), 2.79, 0.1);
    }
}

TEST_F(VoiceAudioFiles, AmrVoicemail) {
    // No AMR encoder is packaged, so the file is written by hand: the AMR-NB storage header and 150 frames of
    // 20 ms at 12.2 kbit/s (a mode byte and 31 bytes of codec bits, here pseudo-random).
    std::string amr = "#!AMR\n";
    uint32_t state = 12345;
    for (int frame = 0; frame < 150; ++frame) {
        amr += static_cast<char>(0x3C);
        for (int i = 0; i < 31; ++i) {
            state = state * 1664525u + 1013904223u;
            amr += static_cast<char>(state >> 24);
        }
    }
    const auto p = dir_ / "voicemail.amr";
    std::ofstream(p, std::ios::binary) << amr;
    const Result r = load(p);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes[0], Note::narrowband(8000));
    EXPECT_GT(r.seconds, 1.0);
    EXPECT_NEAR(duration(p), 3.0, 0.15);
}

TEST_F(VoiceAudioFiles, MovieWithToneInAac) {
    const auto p = dir_ / "tone.mp4";
    ASSERT_TRUE(
        runTool("ffmpeg -y -f lavfi -i testsrc=size=96x64:rate=10:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                "-c:v mpeg4 -c:a aac " +
                quoted(p)));
    const Result r = load(p);
    // Steady sound everywhere and no speech heard anywhere: the classifier keeps out of it, the gate keeps it all.
    EXPECT_EQ(textsOf(r.notes), std::vector<std::string>{});
    EXPECT_NEAR(r.seconds, 2.0, 0.05);
    EXPECT_NEAR(duration(p), 2.0, 0.05);
}

TEST_F(VoiceAudioFiles, FilesThatCannotBeUsed) {
    { std::ofstream(dir_ / "notes.wav") << "Remember to call the dentist on Monday.\n"; }
    ASSERT_TRUE(runTool("ffmpeg -y -f lavfi -i testsrc=size=96x64:rate=5:duration=1 -an -c:v mpeg4 " +
                        quoted(dir_ / "no-audio.mp4")));
    ASSERT_TRUE(runTool("sox -D -n -r 16000 -c 1 -b 16 " + quoted(dir_ / "zeros.wav") + " trim 0 2"));
    writeFloatWav(dir_ / "empty.wav", {}, 16000);
    struct Case {
        std::filesystem::path file;
        DecodeError error;
        const char* text;
    };
    const Case cases[] = {
        {dir_ / "notes.wav", DecodeError::unreadable("notes.wav"), "notes.wav isn't an audio file this app can read."},
        {dir_ / "missing.m4a", DecodeError::unreadable("missing.m4a"),
         "missing.m4a isn't an audio file this app can read."},
        {dir_ / "no-audio.mp4", DecodeError::noAudioTrack("no-audio.mp4"), "no-audio.mp4 has no sound in it."},
        {dir_ / "empty.wav", DecodeError::noAudioTrack("empty.wav"), "empty.wav has no sound in it."},
        {dir_ / "zeros.wav", DecodeError::silent("zeros.wav"), "zeros.wav is silent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const DecodeError e = loadError(c.file);
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(e.localizedDescription(), c.text);
        EXPECT_EQ(duration(c.file), c.file.filename() == "zeros.wav" ? 2.0 : 0.0);
    }
}

// Runs in a forked child: loads with at most 1.5 GB of address space and exits 0 when the speech came out.
[[noreturn]] void loadWithLittleMemory(const std::filesystem::path& p) {
    const rlimit limit{1536ull << 20, 1536ull << 20};
    setrlimit(RLIMIT_AS, &limit);
    const Result r = load(p);
    std::exit(r.seconds > 1.5 && r.seconds < 2.8 ? 0 : 1);
}

// Fault: decoding reserved the output list from the length in the file's header, so a header claiming days of
// audio asked for gigabytes before a single frame was read. Here the header claims 2^31 frames at 8 kHz (17 GB of
// output) for 2.8 s of sound; the process may use 1.5 GB of address space in all.
TEST_F(VoiceAudioFiles, HeaderClaimingHugeLengthCannotExhaustMemory) {
    const auto honest = soxed("honest.aiff", "-r 8000 -b 8");
    std::ifstream in(honest, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t comm = bytes.find("COMM");
    ASSERT_NE(comm, std::string::npos);
    const char huge[4] = {0x7f, static_cast<char>(0xff), static_cast<char>(0xff), static_cast<char>(0xf0)};
    bytes.replace(comm + 10, 4, huge, 4);  // the frame count, big-endian
    const auto lying = dir_ / "lying.aiff";
    std::ofstream(lying, std::ios::binary) << bytes;
    ASSERT_GT(duration(lying), 100000.0) << "the header must claim the length for this test to mean anything";

    EXPECT_EXIT(loadWithLittleMemory(lying), ::testing::ExitedWithCode(0), "");
}

// Runs in a forked child: loads the recording whatever it gives, writes the child's peak resident memory to stderr
// and exits 0 when it stayed under 300 MB.
[[noreturn]] void loadAndWeighThePeak(const std::filesystem::path& p) {
    try {
        load(p);
    } catch (const DecodeError&) {
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long peakMegabytes = usage.ru_maxrss / 1024;  // kilobytes on Linux
    std::fprintf(stderr, "peak %ld MB\n", peakMegabytes);
    std::exit(peakMegabytes < 300 ? 0 : 1);
}

// Fault: decoding kept every sample of a recording, however long. A 70 KB FLAC file of ten hours of silence (in the
// media fuzz corpus) took 2.4 GB; a real ten-hour recording does the same. At most twenty minutes are decoded now.
TEST_F(VoiceAudioFiles, TenHoursOfSilenceInAFewKilobytesDecodeInBoundedMemory) {
    const std::filesystem::path bomb = VANTORELLE_FUZZ_CORPUS "/media/flac-ten-hours-of-silence";
    ASSERT_GT(duration(bomb), 35000.0);
    ASSERT_LT(std::filesystem::file_size(bomb), 100000u);
    EXPECT_EQ(loadError(bomb), DecodeError::silent("flac-ten-hours-of-silence"));
    EXPECT_EXIT(loadAndWeighThePeak(bomb), ::testing::ExitedWithCode(0), "peak [0-9]+ MB");
}

// A recording longer than the bound gives its first twenty minutes, with a note saying the rest was left out; one
// within it gives no such note. Memory stays bounded with sound in all of it, too.
TEST_F(VoiceAudioFiles, OnlyTheFirstTwentyMinutesOfALongRecordingAreUsed) {
    const auto longer = dir_ / "longer.wav";
    ASSERT_TRUE(runTool("sox -D -n -r 8000 -b 8 -c 1 " + quoted(longer) + " synth 1230 whitenoise vol 0.3"));
    ScriptedClassifier failing;  // the energy gate alone decides
    const Result r = load(longer, failing);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes.front(), Note::restLeftOut(20));
    EXPECT_EQ(r.notes.front().text(), "only its first 20 minutes were used \u2014 the rest was left out");
    EXPECT_LE(r.seconds, 20 * 60.0);
    EXPECT_GT(r.seconds, 19 * 60.0);
    EXPECT_EXIT(loadAndWeighThePeak(longer), ::testing::ExitedWithCode(0), "peak [0-9]+ MB");

    const auto within = dir_ / "within.wav";
    ASSERT_TRUE(runTool("sox -D -n -r 8000 -b 8 -c 1 " + quoted(within) + " synth 60 whitenoise vol 0.3"));
    for (const Note& n : load(within, failing).notes) EXPECT_NE(n.kind(), Note::Case::restLeftOut);
}

// Fault: a file whose header states no length counted as having no frames and failed as noAudioTrack. A stream
// written to a pipe (here Matroska) states none; it is read to its end.
TEST_F(VoiceAudioFiles, UnknownLengthReadsToTheEnd) {
    const auto p = dir_ / "streamed.mka";
    ASSERT_TRUE(
        runTool("sh -c \"ffmpeg -i " + quoted(speech()) + " -c:a libvorbis -f matroska pipe:1 > " + quoted(p) + "\""));
    ASSERT_EQ(duration(p), 0.0) << "the header must state no length for this test to mean anything";
    EXPECT_NEAR(load(p).seconds, load(speech()).seconds, 0.1);
}

}  // namespace
}  // namespace vantorelle::VoiceAudio
