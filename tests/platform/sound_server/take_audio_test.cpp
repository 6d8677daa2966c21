// The practice take's recorder and player against the test sound server: the pipe microphone is the default input,
// the null sink "Speaker" the default output, and parecord listens to its monitor. Also what the tests' feed of that
// microphone must give a recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/base/wav_file.h"
#include "platform/sound_server/take_player.h"
#include "platform/sound_server/take_recorder.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_sound_server.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MicrophoneFeed;
using testing::TempDir;

std::vector<float> tone(double seconds, float amplitude, double hz = 440) {
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
    return out;
}

// The recorder's meter after `wait`: the level of what came meanwhile.
float levelAfter(TakeRecorder& recorder, std::chrono::milliseconds wait) {
    recorder.updateMeters();
    std::this_thread::sleep_for(wait);
    recorder.updateMeters();
    return recorder.averagePower(0);
}

float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

TEST(TakeRecorder, RecordsTheDefaultInputAs16kHzMono16BitWithItsLevel) {
    SKIP_WITHOUT_SOUND_SERVER();
    TempDir dir;
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    const fs::path take = dir / "practice.wav";
    auto recorder = startTakeRecorder(take);
    EXPECT_EQ(recorder->averagePower(0), TakeRecorder::kSilence);
    feed.play(tone(30, 0.1f));  // a sine of peak 0.1: its RMS is 20·log10(0.1/√2) = −23 dBFS
    ASSERT_TRUE(testing::eventually([&] { return levelAfter(*recorder, 200ms) > -30; }));
    EXPECT_NEAR(levelAfter(*recorder, 300ms), -23.0f, 1.0f);
    feed.play({});
    EXPECT_TRUE(testing::eventually([&] { return levelAfter(*recorder, 200ms) == TakeRecorder::kSilence; }));
    recorder->stop();

    std::ifstream in(take, std::ios::binary);
    char header[44];
    in.read(header, sizeof header);
    uint16_t format, channels, bits;
    uint32_t rate, riff, data;
    std::memcpy(&riff, header + 4, 4);
    std::memcpy(&format, header + 20, 2);
    std::memcpy(&channels, header + 22, 2);
    std::memcpy(&rate, header + 24, 4);
    std::memcpy(&bits, header + 34, 2);
    std::memcpy(&data, header + 40, 4);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(data, fs::file_size(take) - 44) << "the header is final once stop() returns";
    EXPECT_EQ(riff, data + 36);
    EXPECT_NEAR(peak(readWav(take).samples), 0.1f, 0.01f);
}

// A take stopped in the middle of a loud sound leaves nothing of it for the next test's recording of the microphone.
// Tests share one server, and a test that ends while its feed is loud must not put a click at the start of the next
// test's take (loud enough for a practice take's meter to start on). PipeWire resamples the 16 kHz pipe for its
// 48 kHz graph and, while the source merely idles, keeps its last 2 ms in the resampler; every test starts with the
// test microphone suspended (tests/support's watch of the test server), as the quiet take here does.
TEST(TakeRecorder, ATakeHearsNothingOfTheRecordingBeforeIt) {
    SKIP_WITHOUT_SOUND_SERVER();
    TempDir dir;
    {
        MicrophoneFeed feed({});
        ASSERT_TRUE(feed.open());
        auto loud = startTakeRecorder(dir / "loud.wav");
        feed.play(tone(30, 0.5f, 50));
        ASSERT_TRUE(testing::eventually([&] { return levelAfter(*loud, 200ms) > -15; }));
        loud->stop();
    }
    testing::suspendTheTestMicrophone();
    MicrophoneFeed silence({});
    ASSERT_TRUE(silence.open());
    auto quiet = startTakeRecorder(dir / "quiet.wav");
    std::this_thread::sleep_for(500ms);
    quiet->stop();
    const WavAudio take = readWav(dir / "quiet.wav");
    EXPECT_GT(take.samples.size(), 1600u) << "the silence was heard";
    const auto first = std::find_if(take.samples.begin(), take.samples.end(), [](float v) { return v != 0; });
    EXPECT_EQ(first, take.samples.end()) << "sample " << (first - take.samples.begin()) << " of " << take.samples.size()
                                         << " is " << (first != take.samples.end() ? *first : 0) << ", peak "
                                         << peak(take.samples);
}

// A feed that the machine wakes late leaves no gap in a take. PipeWire's pipe source reads on its own clock and fills
// with zeros whatever the pipe lacks, and a gap of 10 ms in a spoken sentence can make the speech listener hear a word
// more; the feed keeps a cushion in the pipe that outlasts such a wake.
TEST(TakeRecorder, ATakeHasNoGapWhereTheFeedRanLate) {
    SKIP_WITHOUT_SOUND_SERVER();
    TempDir dir;
    MicrophoneFeed feed(std::vector<float>(16000 * 30, 0.25f));
    ASSERT_TRUE(feed.open());
    auto recorder = startTakeRecorder(dir / "late.wav");
    ASSERT_TRUE(testing::eventually([&] { return levelAfter(*recorder, 100ms) > -20; }));
    for (int i = 0; i < 5; ++i) {
        feed.holdUp(30ms);
        std::this_thread::sleep_for(200ms);
    }
    recorder->stop();
    const std::vector<float> take = readWav(dir / "late.wav").samples;
    const auto loud = [](float v) { return v > 0.2f; };
    const auto first = std::find_if(take.begin(), take.end(), loud);
    const auto last = std::find_if(take.rbegin(), take.rend(), loud).base();
    ASSERT_LT(first, last) << "the feed was not heard";
    size_t gap = 0, longest = 0, where = 0;
    for (auto at = first; at != last; ++at) {
        gap = *at < 0.1f ? gap + 1 : 0;
        if (gap > longest) {
            longest = gap;
            where = static_cast<size_t>(at - take.begin());
        }
    }
    EXPECT_EQ(longest, 0u) << "a gap of " << longest << " samples ends at sample " << where << " of " << take.size();
}

// A named pipe of the test's own in place of the server's microphone, open for reading (without waiting for a writer).
struct OwnPipe {
    TempDir dir;
    fs::path path = dir / "microphone.fifo";
    UniqueFd reader;
    OwnPipe() {
        if (::mkfifo(path.c_str(), 0600) == 0)
            reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
};

// What the feed is given to play next starts once something reads the pipe, and the room goes on until then: a
// recording never begins with digital silence that no microphone gives (how much of it a practice take caught decided
// whether the speech listener heard a word more). Read here from a pipe of the test's own, at the microphone's pace,
// so that what the server does at a recording's start plays no part.
TEST(MicrophoneFeed, APipeReadLaterHearsTheRoomUntilTheNextSoundStarts) {
    const OwnPipe pipe;
    ASSERT_TRUE(pipe.reader);
    const UniqueFd& reader = pipe.reader;
    const int16_t room = 1638, loud = 8192;  // 0.05 and 0.25
    MicrophoneFeed feed(std::vector<float>(16000 * 30, room / 32768.0f), pipe.path.string());
    ASSERT_TRUE(feed.open());
    std::this_thread::sleep_for(200ms);
    feed.play(std::vector<float>(16000 * 30, loud / 32768.0f));
    std::this_thread::sleep_for(200ms);  // nobody reads meanwhile
    std::vector<int16_t> heard;
    for (int block = 0; block < 50 && std::find(heard.begin(), heard.end(), loud) == heard.end(); ++block) {
        int16_t samples[160];
        const auto n = ::read(reader.get(), samples, sizeof samples);
        if (n > 0) heard.insert(heard.end(), samples, samples + n / 2);
        std::this_thread::sleep_for(10ms);
    }
    const auto first = std::find(heard.begin(), heard.end(), loud);
    ASSERT_NE(first, heard.end()) << "the new sound never came";
    EXPECT_GE(first - heard.begin(), 160) << "the room was not heard before it";
    const auto other = std::find_if(heard.begin(), first, [&](int16_t v) { return v != room; });
    EXPECT_EQ(other, first) << "sample " << (other - heard.begin()) << " of the " << (first - heard.begin())
                            << " before the new sound is " << (other != first ? *other : 0);
}

// PulseAudio's pipe source reads each block the moment it arrives, and on a busy computer its thread runs before the
// feed's goes on: the feed must still see that something reads, and start what it is given to play at once. Here the
// reader waits on the pipe on the feed's processor, and the feed's thread yields it to anyone (SCHED_IDLE), so the
// reader takes every block before the feed can look.
TEST(MicrophoneFeed, APipeReadTheMomentEachBlockArrivesHearsTheNextSoundAtOnce) {
    const OwnPipe pipe;
    ASSERT_TRUE(pipe.reader);
    const UniqueFd& reader = pipe.reader;
    ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
    cpu_set_t processor;
    CPU_ZERO(&processor);
    CPU_SET(::sched_getcpu(), &processor);
    const auto onThatProcessor = [&] { return ::sched_setaffinity(0, sizeof processor, &processor) == 0; };

    const int16_t loud = 8192;  // 0.25
    std::mutex mutex;
    std::vector<int16_t> heard;
    const auto read = [&] {
        std::lock_guard lock(mutex);
        return heard;
    };
    size_t playedAt = 0;  // samples read before play()
    bool pinned = false, idle = false;
    std::thread reading;
    {
        // A thread's processor and policy pass to the threads it starts: the feed's gets both.
        std::optional<MicrophoneFeed> feed;
        std::thread([&] {
            const sched_param none{};
            idle = onThatProcessor() && ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
            feed.emplace(std::vector<float>{}, pipe.path.string());
        }).join();
        ASSERT_TRUE(idle);
        ASSERT_TRUE(feed->open());
        // Started once the feed holds the pipe open: before that a read finds no writer and ends.
        reading = std::thread([&] {
            pinned = onThatProcessor();
            int16_t samples[160];
            for (ssize_t n; (n = ::read(reader.get(), samples, sizeof samples)) > 0;) {
                std::lock_guard lock(mutex);
                heard.insert(heard.end(), samples, samples + n / 2);
            }
        });
        std::this_thread::sleep_for(300ms);
        playedAt = read().size();
        feed->play(std::vector<float>(16000, loud / 32768.0f));
        // Counted in samples, not time: a feed that yields its processor to everyone may well run late.
        testing::eventually([&] { return read().size() >= playedAt + 3200; });
    }
    reading.join();  // the feed closed its end
    EXPECT_TRUE(pinned);
    const auto first = std::find(heard.begin() + static_cast<std::ptrdiff_t>(playedAt), heard.end(), loud);
    ASSERT_TRUE(first != heard.end()) << "the new sound never came in the " << heard.size() - playedAt
                                      << " samples read after it was given";
    // The next block or so (the reader may not have taken the newest when it was given), never a wait for a read
    // that the feed did not see.
    EXPECT_LE(first - heard.begin() - static_cast<std::ptrdiff_t>(playedAt), 5 * 160);
}

TEST(TakeRecorder, AStreamLostMidTakeKeepsWhatArrivedAndReadsSilence) {
    const std::string kind = testing::privateSoundServerKind();
    // The private server takes this process's place for the test's length only.
    const auto current = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    testing::ScopedEnv server("PULSE_SERVER", current("PULSE_SERVER"));
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", current("XDG_RUNTIME_DIR"));
    testing::PrivateSoundServer own(kind);
    if (!own.started()) GTEST_SKIP() << "the private " << kind << " did not start";
    own.use();
    TempDir dir;
    MicrophoneFeed feed(tone(30, 0.3f));
    ASSERT_TRUE(feed.open());
    auto recorder = startTakeRecorder(dir / "practice.wav");
    ASSERT_TRUE(testing::eventually([&] { return levelAfter(*recorder, 200ms) > -30; }));
    ASSERT_TRUE(own.kill(SIGKILL));
    EXPECT_TRUE(testing::eventually([&] { return levelAfter(*recorder, 200ms) == TakeRecorder::kSilence; }));
    recorder->stop();
    const WavAudio take = readWav(dir / "practice.wav");
    EXPECT_GT(take.samples.size(), 1600u);
    EXPECT_NEAR(peak(take.samples), 0.3f, 0.03f);
}

TEST(TakePlayer, PlaysIntoTheDefaultOutputAndReportsItsEndOnce) {
    SKIP_WITHOUT_SOUND_SERVER();
    TempDir dir;
    writeWavFloat(dir / "tone.wav", tone(0.5, 0.5f), 16000);
    const fs::path heard = dir / "heard.raw";
    testing::Recorder monitor({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "-d",
                               "test_speaker.monitor", heard.string()});
    std::this_thread::sleep_for(300ms);  // the monitor's stream is up before anything plays

    std::atomic<int> ends{0};
    auto player = openTakePlayer(dir / "tone.wav", [&] { ++ends; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends, 0) << "nothing plays before play()";
    player->play();
    ASSERT_TRUE(testing::eventually([&] { return ends > 0; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ends, 1);
    const auto loudest = [&] {
        std::ifstream in(heard, std::ios::binary);
        std::vector<float> samples;
        for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) samples.push_back(v);
        return peak(samples);
    };
    EXPECT_TRUE(testing::eventually([&] { return testing::heardAtLevel(loudest(), 0.5f); })) << loudest();

    // Stopped mid-way, a player never reports an end.
    writeWavFloat(dir / "long.wav", tone(1, 0.5f), 16000);
    std::atomic<int> stoppedEnds{0};
    auto stopped = openTakePlayer(dir / "long.wav", [&] { ++stoppedEnds; });
    stopped->play();
    std::this_thread::sleep_for(100ms);
    stopped->stop();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(stoppedEnds, 0);
}

TEST(TakeAudio, WithoutASoundServerNeitherStartsAndNoTakeIsLeft) {
    TempDir dir;
    testing::ScopedEnv none("PULSE_SERVER", "unix:" + (dir / "nobody").string());
    writeWavFloat(dir / "tone.wav", tone(0.1, 0.5f), 16000);
    try {
        startTakeRecorder(dir / "practice.wav");
        ADD_FAILURE() << "it started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sound server: Connection refused");
    }
    EXPECT_FALSE(fs::exists(dir / "practice.wav"));
    EXPECT_THROW(openTakePlayer(dir / "tone.wav", [] {}), std::runtime_error);
}

}  // namespace
}  // namespace vantorelle
