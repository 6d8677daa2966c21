// Take playback without a sound server: the conversion with a pass-through converter, the converter cache, the
// error texts, and players of the test's own whose end the test reports.
#include "practice/take_playback.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "engine/free_vc_stream_converter.h"
#include "engine/knn_matcher.h"
#include "engine/passthrough_converter.h"
#include "platform/base/product_error.h"
#include "platform/base/wav_file.h"
#include "tests/practice/qt_printers.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = TakePlayback::Mode;
using testing::ScopedEnv;
using testing::spinUntil;
using testing::TempDir;

// A 16-bit take of `frames` frames, a ramp on the first channel and its negation on any other.
std::vector<float> writeTake(const fs::path& file, size_t frames, int rate, int channels = 1) {
    std::vector<float> first;
    std::vector<int16_t> interleaved;
    for (size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<int16_t>((static_cast<int>(f) * 37) % 20000 - 10000);
        first.push_back(static_cast<float>(v) / 32768.0f);
        for (int c = 0; c < channels; ++c) interleaved.push_back(c == 0 ? v : static_cast<int16_t>(-v));
    }
    WavWriter out(file, rate, channels);
    out.append(interleaved);
    out.finish();
    return first;
}

// Players that play nothing: each remembers its file and whether it was stopped (kept here after the playback lets
// the player go), and its end is reported when the test says so, from a thread of its own as the sound server's
// would be.
struct PlayerLog {
    struct State {
        fs::path file;
        std::function<void()> onFinish;
        bool playing = false;
        bool stopped = false;
    };
    struct Player : TakePlayer {
        std::shared_ptr<State> state;
        void play() override { state->playing = true; }
        void stop() override { state->stopped = true; }
    };
    std::vector<std::shared_ptr<State>> players;
    int opened = 0;

    TakePlayback::PlayerFactory factory() {
        return [this](const fs::path& file, std::function<void()> onFinish) -> std::unique_ptr<TakePlayer> {
            auto p = std::make_unique<Player>();
            p->state = std::make_shared<State>(State{file, std::move(onFinish)});
            players.push_back(p->state);
            ++opened;
            return p;
        };
    }
    void finishFromAnotherThread(size_t player) { std::thread(players.at(player)->onFinish).join(); }
};

// Counts the converters built and the voices loaded, on whatever thread the playback builds and loads them.
struct ConverterLog {
    std::atomic<int> built{0};
    std::atomic<int> loadsReturned{0};
    std::vector<std::string> loads;
    std::atomic<bool> offMainThread{true};
    std::function<void(const std::string& voice)> load = [](const std::string&) {};

    // The pass-through converter, loading through the log.
    struct Counting : VoiceConverter {
        ConverterLog* log;
        PassthroughConverter passThrough;
        explicit Counting(ConverterLog* l) : log(l) {}
        double sampleRate() const override { return passThrough.sampleRate(); }
        void load(const std::string& voice) override {
            log->loads.push_back(voice);
            log->load(voice);
            ++log->loadsReturned;
        }
        std::vector<float> process(std::span<const float> samples) override { return passThrough.process(samples); }
        void reset() override { passThrough.reset(); }
        double chunkSeconds() const override { return passThrough.chunkSeconds(); }
        double cushionSeconds() const override { return passThrough.cushionSeconds(); }
    };
    TakePlayback::ConverterFactory factory() {
        return [this](bool) -> std::unique_ptr<VoiceConverter> {
            ++built;
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) offMainThread = false;
            return std::make_unique<Counting>(this);
        };
    }
};

// Holds a conversion until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

class TakePlaybackTest : public ::testing::Test {
protected:
    TakePlaybackTest() {
        fs::create_directories(dir_ / "run");
        take_ = writeTake(dir_ / "take.wav", 5000, 16000);
    }

    fs::path takeFile() const { return dir_ / "take.wav"; }
    fs::path converted() const { return dir_ / "run" / "Vantorelle" / "practice_converted.wav"; }

    TempDir dir_;
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
    std::vector<float> take_;
    PlayerLog players_;
    ConverterLog converters_;  // outlives the playbacks, whose queues use it
};

TEST(TakePlaybackResample, IsLinearWithoutAFilter) {
    const std::vector<float> eight = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(TakePlayback::linearResample(eight, 48000, 16000), (std::vector<float>{0, 3}));
    EXPECT_EQ(TakePlayback::linearResample(eight, 16000, 16000), eight);
    EXPECT_EQ(TakePlayback::linearResample({}, 44100, 16000), std::vector<float>{});
    EXPECT_EQ(TakePlayback::linearResample(std::vector<float>{0, 1}, 16000, 32000), (std::vector<float>{0, 0.5, 1, 1}));
    EXPECT_EQ(TakePlayback::linearResample(std::vector<float>(44100, 0.5f), 44100, 16000).size(), 16000u);
    EXPECT_EQ(TakePlayback::linearResample(std::vector<float>(2, 0.5f), 48000, 16000), std::vector<float>{});
}

TEST_F(TakePlaybackTest, AConvertedTakeIsTheTakeAndOneSecondMoreAsFloatAt16kHz) {
    struct Case {
        const char* name;
        size_t frames;
        int rate, channels;
        size_t convertedSamples;
    };
    for (const Case& c : {Case{"16 kHz, not resampled", 5000, 16000, 1, 5000 + 16000},
                          Case{"44.1 kHz, resampled", 44100, 44100, 1, 16000 + 16000},
                          Case{"stereo: the first channel", 3000, 16000, 2, 3000 + 16000}}) {
        SCOPED_TRACE(c.name);
        const std::vector<float> first = writeTake(dir_ / "in.wav", c.frames, c.rate, c.channels);
        PassthroughConverter passThrough;
        EXPECT_EQ(TakePlayback::convertTake(dir_ / "in.wav", passThrough), converted());

        std::ifstream in(converted(), std::ios::binary);
        char header[36];
        in.read(header, sizeof header);
        uint16_t format, bits;
        std::memcpy(&format, header + 20, 2);
        std::memcpy(&bits, header + 34, 2);
        EXPECT_EQ(format, 3);  // IEEE float
        EXPECT_EQ(bits, 32);
        const WavAudio out = readWav(converted());
        EXPECT_EQ(out.sampleRate, 16000);
        EXPECT_EQ(out.channels, 1);
        ASSERT_EQ(out.samples.size(), c.convertedSamples);
        if (c.rate == 16000) {
            EXPECT_TRUE(std::equal(first.begin(), first.end(), out.samples.begin()));
        }
        EXPECT_TRUE(std::all_of(out.samples.end() - 16000, out.samples.end(), [](float v) { return v == 0; }));
    }

    // A converter that gives nothing for a short take still leaves a valid, empty file.
    struct Silent : ConverterLog::Counting {
        Silent() : Counting(nullptr) {}
        std::vector<float> process(std::span<const float>) override { return {}; }
    } silent;
    TakePlayback::convertTake(takeFile(), silent);
    EXPECT_TRUE(readWav(converted()).samples.empty());
}

TEST_F(TakePlaybackTest, TheConverterIsKeptForOneEngineAndVoiceAndRebuiltForAnother) {
    TakePlayback playback(converters_.factory(), players_.factory());
    struct Ask {
        const char* voice;
        bool freeVC;
        int built;
    };
    for (const Ask& a : {Ask{"mavik", false, 1}, Ask{"mavik", false, 1}, Ask{"anna", false, 2}, Ask{"mavik", false, 3},
                         Ask{"mavik", true, 4}}) {
        SCOPED_TRACE(std::string(a.voice) + (a.freeVC ? " freevc" : " native"));
        playback.playConverted(takeFile(), QString::fromLatin1(a.voice), a.freeVC);
        EXPECT_TRUE(playback.preparing());
        EXPECT_EQ(playback.playing(), std::nullopt);
        ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
        EXPECT_EQ(converters_.built, a.built);
        EXPECT_EQ(playback.playing(), Mode::converted);
        EXPECT_EQ(players_.players.back()->file, converted());
        EXPECT_TRUE(players_.players.back()->playing);
        EXPECT_EQ(playback.error(), std::nullopt);
    }
    EXPECT_EQ(converters_.loads, (std::vector<std::string>{"mavik", "anna", "mavik", "mavik"}));
    EXPECT_TRUE(converters_.offMainThread);
}

TEST_F(TakePlaybackTest, FailuresSayWhatWentWrong) {
    std::ofstream(dir_ / "text.wav") << "not a recording";
    // "nobody" is a voice without a pool; the others load.
    converters_.load = [](const std::string& voice) {
        if (voice == "nobody") KNNMatcher().load(voice);
    };
    ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
    ScopedEnv resources("VANTORELLE_RESOURCES", (dir_ / "resources").string());
    ScopedEnv noServer("PULSE_SERVER", "unix:" + (dir_ / "no-server").string());
    struct Case {
        const char* name;
        fs::path take;
        const char* voice;
        bool realEngine;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no take", dir_ / "missing.wav", "mavik", false,
         "Could not convert this take: cannot open " + (dir_ / "missing.wav").string() + ": No such file or directory"},
        {"not a WAV file", dir_ / "text.wav", "mavik", false,
         "Could not convert this take: " + (dir_ / "text.wav").string() + " is not a WAV file"},
        {"no voice files", takeFile(), "nobody", false,
         "Could not convert this take: the voice “nobody” is not on this computer, and no other voice loads."},
        {"no weights", takeFile(), "mavik", true,
         "Could not convert this take: the model file “encoder_weights” is missing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakePlayback playback(c.realEngine ? TakePlayback::ConverterFactory{} : converters_.factory(),
                              players_.factory());
        const int opened = players_.opened;
        playback.playConverted(c.take, QString::fromLatin1(c.voice), false);
        ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
        EXPECT_EQ(playback.error().value_or(QString()).toStdString(), c.error);
        EXPECT_EQ(playback.playing(), std::nullopt);
        EXPECT_EQ(players_.opened, opened);  // nothing plays
    }

    // A failed load leaves no converter behind; a failed conversion keeps the one it loaded.
    TakePlayback playback(converters_.factory(), players_.factory());
    const int built = converters_.built;
    for (int i = 0; i < 2; ++i) {
        playback.playConverted(takeFile(), "nobody", false);
        ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    }
    EXPECT_EQ(converters_.built, built + 2);
    playback.playConverted(dir_ / "missing.wav", "mavik", false);
    ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    playback.playConverted(takeFile(), "mavik", false);
    ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    EXPECT_EQ(converters_.built, built + 3);
    EXPECT_EQ(playback.playing(), Mode::converted);

    // After a failure, raw playback that works leaves the failure's text; one that cannot open says so.
    playback.playConverted(dir_ / "missing.wav", "mavik", false);
    ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    playback.play(takeFile(), Mode::raw);
    EXPECT_EQ(playback.playing(), Mode::raw);
    EXPECT_TRUE(playback.error()->startsWith("Could not convert this take: cannot open"));
    TakePlayback real(converters_.factory());
    real.play(takeFile(), Mode::raw);
    EXPECT_EQ(real.playing(), std::nullopt);
    EXPECT_EQ(real.error(), QStringLiteral("Could not play this take: sound server: Connection refused"));
    real.play(dir_ / "text.wav", Mode::raw);
    EXPECT_EQ(real.error(), QStringLiteral("Could not play this take: ") +
                                QString::fromStdString((dir_ / "text.wav").string()) + " is not a WAV file");
}

// The errors of the model stages a user can meet, each as a sentence rather than its case name.
TEST(TakePlaybackSentences, ModelStageErrorsReadAsSentences) {
    struct Case {
        MLStageError error;
        const char* sentence;
    };
    const Case cases[] = {
        {MLStageError::artifactMissing("pool for voice voice-533fb709"),
         "the voice “voice-533fb709” is not on this computer, and no other voice loads."},
        {MLStageError::artifactMissing(FreeVCStreamConverter::missingEmbeddingText("anna")),
         "“anna” needs rebuilding to work with the FreeVC engine."},
        {MLStageError::artifactMissing("freevc_weights"), "the model file “freevc_weights” is missing."},
        {MLStageError::badArtifact("missing tensor g"), "a model or voice file is damaged (missing tensor g)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.description());
        EXPECT_EQ(TakePlayback::sentenceFor(c.error).toStdString(), c.sentence);
    }
}

// The voice's files are missing: the first fallback that loads converts the take, the playback says which once, and
// the converter is kept under that voice, which the caller makes the active one.
TEST_F(TakePlaybackTest, AMissingVoiceFallsBackToTheFirstThatLoads) {
    converters_.load = [](const std::string& voice) {
        if (voice != "sora") KNNMatcher().load(voice);
    };
    ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
    ScopedEnv resources("VANTORELLE_RESOURCES", (dir_ / "resources").string());
    TakePlayback playback(converters_.factory(), players_.factory());
    std::vector<std::pair<QString, QString>> fellBack;
    QObject::connect(&playback, &TakePlayback::voiceFellBack,
                     [&](const QString& wanted, const QString& used) { fellBack.emplace_back(wanted, used); });
    playback.playConverted(takeFile(), "mavik", false, {"gone", "sora", "anna"});
    ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    EXPECT_EQ(playback.error(), std::nullopt);
    EXPECT_EQ(playback.playing(), Mode::converted);
    EXPECT_EQ(fellBack, (std::vector<std::pair<QString, QString>>{{"mavik", "sora"}}));
    EXPECT_EQ(converters_.loads, (std::vector<std::string>{"mavik", "gone", "sora"}));

    playback.playConverted(takeFile(), "sora", false, {"anna"});
    ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
    EXPECT_EQ(converters_.built, 1) << "kept under the voice it speaks as";
    EXPECT_EQ(fellBack.size(), 1u);
}

// An end reported by a player that has since been stopped or replaced, already on its way to the main thread, must
// not mark the new take as not playing.
TEST_F(TakePlaybackTest, OnlyTheCurrentPlayersEndCounts) {
    TakePlayback playback(converters_.factory(), players_.factory());
    playback.play(takeFile(), Mode::raw);
    players_.finishFromAnotherThread(0);  // queued, not yet delivered
    playback.play(takeFile(), Mode::raw);
    EXPECT_TRUE(players_.players.at(0)->stopped);
    QCoreApplication::processEvents();
    EXPECT_EQ(playback.playing(), Mode::raw);

    players_.finishFromAnotherThread(1);
    playback.stop();
    playback.play(takeFile(), Mode::converted);
    QCoreApplication::processEvents();
    EXPECT_EQ(playback.playing(), Mode::converted);

    players_.finishFromAnotherThread(2);  // the current one: both buttons offer play again
    QCoreApplication::processEvents();
    EXPECT_EQ(playback.playing(), std::nullopt);
    EXPECT_TRUE(playback.hasPlayer());  // kept after its end, until the next play or stop
    playback.stop();
    EXPECT_FALSE(playback.hasPlayer());
}

// The conversion waits for the test's go-ahead off the main thread; then the converted take replaces the raw one.
// A stop meanwhile, or leaving, drops what the conversion makes: nothing plays afterwards.
TEST_F(TakePlaybackTest, ConvertingRunsOffTheMainThread) {
    auto gate = std::make_shared<Gate>();
    converters_.load = [gate](const std::string&) { gate->wait(); };
    {
        TakePlayback playback(converters_.factory(), players_.factory());
        playback.play(takeFile(), Mode::raw);
        playback.playConverted(takeFile(), "mavik", false);
        EXPECT_TRUE(players_.players.at(0)->stopped);  // the raw take stopped for it
        EXPECT_EQ(playback.playing(), std::nullopt);
        EXPECT_TRUE(playback.preparing());
        gate->release();
        ASSERT_TRUE(spinUntil([&] { return !playback.preparing(); }));
        EXPECT_EQ(playback.playing(), Mode::converted);
        EXPECT_TRUE(converters_.offMainThread);

        gate = std::make_shared<Gate>();
        converters_.load = [gate](const std::string&) { gate->wait(); };
        playback.playConverted(takeFile(), "anna", false);  // another voice: built and loaded anew
        ASSERT_TRUE(spinUntil([&] { return converters_.loads.size() == 2; }));
        playback.stop();
        EXPECT_FALSE(playback.preparing());
        const int opened = players_.opened;
        gate->release();
        ASSERT_TRUE(spinUntil([&] { return converters_.loadsReturned == 2; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(players_.opened, opened);
        EXPECT_EQ(playback.playing(), std::nullopt);
        EXPECT_EQ(playback.error(), std::nullopt);
    }
    gate = std::make_shared<Gate>();
    converters_.load = [gate](const std::string&) { gate->wait(); };
    const int opened = players_.opened;
    {
        TakePlayback playback(converters_.factory(), players_.factory());
        playback.playConverted(takeFile(), "bert", false);
        ASSERT_TRUE(spinUntil([&] { return converters_.loads.size() == 3; }));
    }
    gate->release();
    ASSERT_TRUE(spinUntil([&] { return converters_.loadsReturned == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(players_.opened, opened);
}

}  // namespace
}  // namespace vantorelle
