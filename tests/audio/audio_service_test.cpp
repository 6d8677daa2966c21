// The audio service against the test sound server: the pipe microphone "Microphone" as input, the virtual microphone
// as output, read back by a second client the way a call app reads it.

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/audio_service_impl.h"
#include "engine/passthrough_converter.h"
#include "platform/sound_server/take_recorder.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vantorelle {

struct AudioServiceProbe {
    static AudioService::Impl& of(AudioService& s) { return *s.impl_; }
};

namespace {

using testing::eventually;
using testing::MicrophoneFeed;
using testing::ScopedModule;

const QString kOutput = QStringLiteral("Vantorelle");

// Changes the test server the way a user would; a refused change would make the test prove nothing.
void pactl(std::vector<std::string> args) {
    ASSERT_TRUE(testing::pactl(args)) << args[0];
}

// The default input or output set for one test and put back to the test microphone and speaker after it.
class ScopedDefault {
public:
    ScopedDefault(AudioScope scope, const std::string& device)
        : scope_(scope), restore_(scope == AudioScope::input ? "test_microphone" : "test_speaker") {
        EXPECT_TRUE(testing::setDefault(scope_, device)) << device;
    }
    ~ScopedDefault() { EXPECT_TRUE(testing::setDefault(scope_, restore_)) << restore_; }

private:
    AudioScope scope_;
    std::string restore_;
};

std::string virtualMicrophoneSource() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) return d.sourceName;
    return {};
}

// A call app: reads the virtual microphone as 16 kHz mono float until it is destroyed.
class CallApp {
public:
    CallApp() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), 160 * sizeof(float)};
        const std::string source = virtualMicrophoneSource();
        int error = 0;
        simple_ =
            pa_simple_new(nullptr, "call app", PA_STREAM_RECORD, source.c_str(), "call", &spec, nullptr, &attr, &error);
        if (!simple_) return;
        thread_ = std::thread([this] {
            std::vector<float> block(160);
            while (!stop_) {
                int error = 0;
                if (pa_simple_read(simple_, block.data(), block.size() * sizeof(float), &error) < 0) return;
                std::lock_guard lock(mutex_);
                heard_.insert(heard_.end(), block.begin(), block.end());
            }
        });
    }
    ~CallApp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (simple_) pa_simple_free(simple_);
    }
    bool open() const { return simple_ != nullptr; }
    std::vector<float> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    pa_simple* simple_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<float> heard_;
    std::thread thread_;
};

// A chirp from 200 Hz to 3 kHz: its shape fixes its own position, so the delay is found without doubt.
std::vector<float> chirp(size_t n, float peak) {
    std::vector<float> x(n);
    const double seconds = static_cast<double>(n) / 16000.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double phase = 2 * std::numbers::pi * (200 * t + (3000 - 200) * t * t / (2 * seconds));
        // Faded in and out over 10 ms so the edges stay in band.
        const double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.01});
        x[i] = static_cast<float>(peak * fade * std::sin(phase));
    }
    return x;
}

// `x` delayed by a fraction of a sample, through a windowed-sinc filter of 64 taps.
std::vector<double> fractionalDelay(const std::vector<float>& x, double fraction) {
    constexpr int kHalf = 32;
    std::vector<double> taps(2 * kHalf);
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const double t = k - fraction;
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / kHalf);
        taps[k + kHalf - 1] = sinc * window;
    }
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        for (int k = -kHalf + 1; k <= kHalf; ++k) {
            const auto j = static_cast<std::ptrdiff_t>(i) - k;
            if (j >= 0 && j < static_cast<std::ptrdiff_t>(x.size())) y[i] += taps[k + kHalf - 1] * x[j];
        }
    return y;
}

// The argument the server was given for module `index`, as pactl lists it; empty when it lists no such module.
std::string moduleArgument(uint32_t index) {
    for (const auto& row : testing::pactlRows("modules"))
        if (row.size() > 2 && row[0] == std::to_string(index)) return row[2];
    return {};
}

class AudioServiceTest : public testing::VirtualMicrophoneTest {
protected:
    void SetUp() override {
        VirtualMicrophoneTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (testing::testMicrophonePipe().empty()) GTEST_SKIP() << "the test microphone's pipe is unknown";
    }
    AudioService::Impl& impl(AudioService& s) { return AudioServiceProbe::of(s); }
    std::shared_ptr<VoiceConverter> passthrough_ = std::make_shared<PassthroughConverter>();
};

TEST_F(AudioServiceTest, AKnownSignalReachesTheCallAppIntactApartFromDelay) {
    CallApp app;
    ASSERT_TRUE(app.open());
    // The feed opens the microphone's pipe before anything records from it, and so drops what an earlier test left
    // there: the service must hear only this test's signal.
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    AudioService service(passthrough_);
    std::atomic<int> blocks{0};
    service.setOnLevel([&](float) { ++blocks; });
    service.start(kOutput, std::nullopt);
    EXPECT_EQ(service.resolvedInputName(), QString("Microphone"));
    EXPECT_FALSE(service.inputFallbackNote());
    EXPECT_TRUE(service.inEngineRunning() && service.outEngineRunning());
    // PipeWire's session manager links a new stream a moment after it is made, and what the microphone gives before
    // that is lost: the signal goes in once the service hears the microphone and its output takes what it converts.
    ASSERT_TRUE(
        eventually([&] { return blocks >= 4 && impl(service).fifo.size() <= 800 + 2 * AudioService::kTapFrames; }));

    const size_t lead = 4000;
    std::vector<float> signal(lead, 0.0f);
    const auto sweep = chirp(16000, 0.5f);
    signal.insert(signal.end(), sweep.begin(), sweep.end());
    std::vector<float> reference(signal.size());
    std::transform(signal.begin(), signal.end(), reference.begin(), MicrophoneFeed::quantized);

    // One playing of the signal, as the call app heard it.
    struct Heard {
        size_t lag = 0;        // where the signal begins in what the call app heard
        double fraction = 0;   // and the fraction of a sample more
        double snr = 0;        // how closely it matches the signal played, in dB
        size_t leadLoud = 0;   // samples of the lead silence that were not silent
        uint64_t wentDry = 0;  // times the server found the output empty meanwhile
    };
    const auto playOnce = [&] {
        Heard result;
        // Counted from the moment the signal goes in: a slow start can leave seconds of silence heard before it.
        const size_t heardBefore = app.heard().size();
        const uint64_t dryBefore = impl(service).outEngine.underflows();
        feed.play(signal);
        EXPECT_TRUE(
            eventually([&] { return app.heard().size() > heardBefore + 16000 * 5 / 2; }, std::chrono::seconds(6)));
        // The output takes audio as fast as it comes: what waits is about the cushion and one block, not a backlog
        // left by an output that was slow to begin.
        EXPECT_LE(impl(service).fifo.size(), 800 + 2 * AudioService::kTapFrames);
        result.wentDry = impl(service).outEngine.underflows() - dryBefore;
        const auto heard = app.heard();
        if (heard.size() < heardBefore + reference.size()) return result;

        // The delay is where the heard audio correlates best with the sweep.
        double best = -1;
        for (size_t lag = heardBefore; lag + sweep.size() + lead <= heard.size(); ++lag) {
            double c = 0;
            for (size_t i = 0; i < sweep.size(); i += 4) c += static_cast<double>(heard[lag + lead + i]) * sweep[i];
            if (c > best) {
                best = c;
                result.lag = lag;
            }
        }
        // Intact: the heard sweep matches the one played sample for sample once the fraction of a sample that the
        // server's resampling (16 kHz to the virtual microphone's 48 kHz and back) adds is taken out as well. That
        // fraction is whatever the server's filters make it (PipeWire's often a third), so it is searched for: the
        // error falls steadily towards it from a sample on either side.
        const auto snrAt = [&](double delay) {
            const auto shifted = fractionalDelay(reference, delay);
            double err = 0, energy = 0;
            for (size_t i = lead; i < reference.size(); ++i) {
                const double d = heard[result.lag + i] - shifted[i];
                err += d * d;
                energy += shifted[i] * shifted[i];
            }
            return 10 * std::log10(energy / std::max(err, 1e-20));
        };
        double low = -1, high = 1;
        while (high - low > 1e-4) {
            const double a = low + (high - low) / 3, b = high - (high - low) / 3;
            if (snrAt(a) < snrAt(b))
                low = a;
            else
                high = b;
        }
        result.fraction = (low + high) / 2;
        result.snr = snrAt(result.fraction);
        for (size_t i = 0; i + 1600 < lead; ++i) result.leadLoud += std::fabs(heard[result.lag + i]) >= 1e-3;
        return result;
    };

    Heard heard = playOnce();
    // The server says when it found the output empty: on a busy computer the output's thread was not scheduled in
    // time, and the call app heard a few milliseconds of silence in place of the signal, by no fault of the road
    // under test. Only then is the signal played again; a fault of the road spoils every playing.
    for (int again = 0; again < 2 && heard.snr <= 50.0 && heard.wentDry > 0; ++again) heard = playOnce();
    service.stop();
    EXPECT_GT(heard.snr, 50.0) << "delay " << heard.lag << " samples and " << heard.fraction << "; the output ran dry "
                               << heard.wentDry << " times";
    // Lead silence stayed silence: nothing stale or doubled came ahead of the signal.
    EXPECT_EQ(heard.leadLoud, 0u);
}

TEST_F(AudioServiceTest, ReportsSixTimesThePeakAtMostOne) {
    AudioService service(passthrough_);
    std::mutex mutex;
    std::vector<float> levels;
    service.setOnLevel([&](float level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
    });
    service.start(kOutput, std::nullopt);
    // Half a second at a peak of 0.1, then half a second at 0.5. A low tone keeps its peak where a sound server
    // resamples the microphone on the way (PipeWire runs the 16 kHz pipe at 48 kHz): a sample lands within 5e-5 of it.
    std::vector<float> signal(16000);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = (i < 8000 ? 0.1f : 0.5f) * static_cast<float>(std::sin(2 * std::numbers::pi * 50 * i / 16000.0));
    // As in the test above, the signal goes in once the service hears the microphone (fed silence meanwhile: an
    // unfed pipe gives nothing on PulseAudio), not before its capture is linked.
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return levels.size() >= 2;
    }));
    feed.play(signal);
    const float quiet = 6.0f * MicrophoneFeed::quantized(0.1f);
    const auto heard = [&](const std::function<bool(float)>& wanted) {
        std::lock_guard lock(mutex);
        return std::any_of(levels.begin(), levels.end(), wanted);
    };
    const auto heardQuiet = [&](float l) { return std::fabs(l - quiet) < 1e-4f; };
    const auto heardLoud = [](float l) { return l == 1.0f; };
    // A microphone that nobody feeds may give silence meanwhile (PipeWire's pipe source does): wait for the signal.
    EXPECT_TRUE(eventually([&] { return heard(heardQuiet) && heard(heardLoud); }));
    service.stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](float l) { return l >= 0.0f && l <= 1.0f; }));
}

// A recording that nobody fed, at a longer period than the service's (a practice take records in 20 ms fragments, the
// service in 10 ms), leaves the microphone as it found it: tests that share a server do this to each other all the
// time. PipeWire 0.3's pipe source left so gave every later 10 ms capture zeros until the server restarted; the test
// server now holds its period at 10 ms (scripts/sound-server).
TEST_F(AudioServiceTest, HearsTheMicrophoneAfterATakeThatNobodyFed) {
    std::vector<float> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
    // The service's level is six times the peak at most one: a tone at 0.5 reads 1, silence 0.
    const auto hearsTheTone = [&] {
        AudioService service(passthrough_);
        std::atomic<int> blocks{0};
        std::atomic<float> loudest{0.0f};
        service.setOnLevel([&](float level) {
            ++blocks;
            if (level > loudest) loudest = level;
        });
        MicrophoneFeed feed({});
        if (!feed.open()) return false;
        service.start(kOutput, std::nullopt);
        const bool heard = eventually([&] { return blocks >= 2; }) && (feed.play(tone), true) &&
                           eventually([&] { return loudest >= 1.0f; }, std::chrono::seconds(3));
        service.stop();
        return heard;
    };
    ASSERT_TRUE(hearsTheTone());
    {
        testing::TempDir dir;
        const auto take = startTakeRecorder(dir / "unfed.wav");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        take->stop();
    }
    EXPECT_TRUE(hearsTheTone());
}

TEST_F(AudioServiceTest, AMicrophoneOfAnotherRateAndChannelCountIsConvertedToSixteenKilohertzMono) {
    testing::TempDir dir;
    const std::string pipe = (dir / "stereo.fifo").string();
    ScopedModule stereo("module-pipe-source", "source_name=stereo_microphone file=" + pipe +
                                                  " format=s16le rate=44100 channels=2 "
                                                  "source_properties='device.description=\"Stereo Microphone\"'");
    ASSERT_TRUE(stereo.loaded());
    // PipeWire lists a module's device a moment after it answered the loading, and the service picks from the list.
    ASSERT_TRUE(eventually([] {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.sourceName == "stereo_microphone") return true;
        return false;
    }));
    CallApp app;
    ASSERT_TRUE(app.open());
    AudioService service(passthrough_);
    std::mutex mutex;
    std::vector<float> levels;
    service.setOnLevel([&](float level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
    });
    service.start(kOutput, QString("Stereo Microphone"));
    EXPECT_EQ(service.resolvedInputName(), QString("Stereo Microphone"));
    EXPECT_FALSE(service.inputFallbackNote());

    // Two seconds of 440 Hz at a peak of 0.1, the same on both channels.
    std::vector<float> tone(44100 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
    MicrophoneFeed feed(tone, pipe, 44100, 2);
    ASSERT_TRUE(feed.open());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return levels.size() >= 25;  // 1600 frames at 44.1 kHz each: about 0.9 s
    }));
    const auto heard = app.heard();
    service.stop();
    {
        std::lock_guard lock(mutex);
        EXPECT_NEAR(levels[levels.size() / 2], 0.6f, 0.02f);
    }
    // The call app hears the tone at its own pitch and loudness: correlate a quarter second heard (110 whole periods)
    // with 440 Hz. The best of the windows in the last second counts, so one late buffer on a busy machine does not
    // fail the check; a wrong rate or channel mix fails every window.
    constexpr size_t kWindow = 4000;
    ASSERT_GT(heard.size(), kWindow);
    double amplitude = 0, energy = 0;
    for (size_t from = heard.size() - std::min<size_t>(heard.size(), 16000); from + kWindow <= heard.size();
         from += 500) {
        double s = 0, k = 0, e = 0;
        for (size_t i = 0; i < kWindow; ++i) {
            s += heard[from + i] * std::sin(2 * std::numbers::pi * 440 * i / 16000.0);
            k += heard[from + i] * std::cos(2 * std::numbers::pi * 440 * i / 16000.0);
            e += static_cast<double>(heard[from + i]) * heard[from + i];
        }
        const double a = 2 * std::hypot(s, k) / kWindow;
        if (a > amplitude) {
            amplitude = a;
            energy = e;
        }
    }
    EXPECT_NEAR(amplitude, 0.1, 0.01);
    EXPECT_NEAR(energy / kWindow, amplitude * amplitude / 2, 1e-4) << "energy outside the tone";
}

TEST_F(AudioServiceTest, ConfigurationChangesAreReported) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<QString> input;
        bool outputGone;
    };
    testing::ScopedInput other("other_microphone", "Other Microphone");
    ASSERT_TRUE(other.loaded());
    std::optional<testing::ScopedInput> unplugged;
    std::vector<Case> cases = {
        {"default input changed",
         [] {
             pactl({"set-default-source", "other_microphone"});
         },
         std::nullopt, false},
        {"chosen microphone unplugged", [&] { unplugged.reset(); }, QString("Unplugged Microphone"), false},
        {"virtual microphone gone", [] { testing::unloadVirtualMicrophone(); }, std::nullopt, true},
    };
    // PipeWire wakes a device that is suspended while something records from it at once, and its streams go on
    // without a pause or a notice: there, a suspension changes nothing that needs a restart.
    if (testing::testSoundServerKind() != "pipewire")
        cases.push_back({"microphone suspended",
                         [] {
                             pactl({"suspend-source", "test_microphone", "1"});
                         },
                         std::nullopt, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testing::virtualMicrophoneLoaded());
        unplugged.emplace("unplugged_microphone", "Unplugged Microphone");
        ASSERT_TRUE(unplugged->loaded());
        AudioService service(passthrough_);
        std::atomic<int> changes{0};
        service.setOnConfigurationChange([&] { ++changes; });
        service.start(kOutput, c.input);
        ASSERT_EQ(service.resolvedInputName(), c.input.value_or(QString("Microphone")));
        EXPECT_EQ(changes, 0);
        c.change();
        EXPECT_TRUE(eventually([&] { return changes > 0; }, std::chrono::seconds(3)));
        service.stop();
        ASSERT_TRUE(testing::setDefault(AudioScope::input, "test_microphone"));
        pactl({"suspend-source", "test_microphone", "0"});
        if (!c.outputGone) continue;

        // The owner's restart after the change: without the virtual microphone it fails with code 1 and its text.
        EXPECT_FALSE(service.outEngineRunning());
        try {
            service.start(kOutput, std::nullopt);
            ADD_FAILURE() << "restarted without the virtual microphone";
        } catch (const ProductError& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_STREQ(e.domain(), "Vantorelle");
            EXPECT_EQ(e.localizedDescription(), QString("Vantorelle mic not loaded — load it from the microphone row"));
        }
        EXPECT_FALSE(service.inEngineRunning());
    }
}

TEST_F(AudioServiceTest, ChoosesTheMicrophoneAndSaysWhy) {
    struct Case {
        std::optional<QString> wanted;
        bool systemInputIsVirtual;
        QString inUse;
        std::optional<QString> note;
    };
    const std::vector<Case> cases = {
        {QString("Microphone"), false, "Microphone", std::nullopt},
        {QString(""), false, "Microphone", std::nullopt},
        {QString("Desk Microphone"), false, "Microphone",
         QString("Desk Microphone isn't available — listening on Microphone")},
        {std::nullopt, true, "Microphone", QString("the system input is Vantorelle itself — listening on Microphone")},
        {QString("Desk Microphone"), true, "Microphone",
         QString("Desk Microphone isn't available — listening on Microphone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            (c.wanted.value_or("(system)") + (c.systemInputIsVirtual ? " / virtual default" : "")).toStdString());
        std::optional<ScopedDefault> systemInput;
        if (c.systemInputIsVirtual) systemInput.emplace(AudioScope::input, virtualMicrophoneSource());
        AudioService service(passthrough_);
        service.start(kOutput, c.wanted);
        EXPECT_EQ(service.resolvedInputName(), c.inUse);
        EXPECT_EQ(service.inputFallbackNote(), c.note);
        EXPECT_TRUE(service.inEngineRunning());
    }
}

TEST_F(AudioServiceTest, WithoutAnyMicrophoneBesidesTheVirtualOneStartFailsWithCode2) {
    // Take the test microphone out for this test and put it back as scripts/test made it.
    std::vector<uint32_t> modules;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.sourceName == "test_microphone") modules = d.modules;
    ASSERT_EQ(modules.size(), 1u);
    // Put back exactly as the server had it: on PipeWire its argument holds the period that keeps it from deafening
    // the tests after this one.
    const std::string argument = moduleArgument(modules[0]);
    ASSERT_FALSE(argument.empty());
    ASSERT_TRUE(AudioDevices::shared().unloadModule(modules[0]));
    struct Restore {
        std::string argument;
        ~Restore() {
            AudioDevices::shared().loadModule("module-pipe-source", argument);
            EXPECT_TRUE(testing::setDefault(AudioScope::input, "test_microphone"));
        }
    } restore{argument};
    ASSERT_TRUE(eventually([] { return AudioService::inputDeviceNames().isEmpty(); }));

    // Fault: the wanted "Microphone" was found inside "Vantorelle Microphone", and the service listened to its own
    // output.
    for (const auto& wanted : {std::optional<QString>(), std::optional<QString>("Microphone")}) {
        SCOPED_TRACE(wanted.value_or("(system input)").toStdString());
        AudioService service(passthrough_);
        try {
            service.start(kOutput, wanted);
            ADD_FAILURE() << "started without a microphone on "
                          << service.resolvedInputName().value_or("?").toStdString();
        } catch (const ProductError& e) {
            EXPECT_EQ(e.code(), 2);
            EXPECT_EQ(e.localizedDescription(),
                      QString("no microphone to speak into — connect one and choose it under Input"));
        }
        EXPECT_FALSE(service.inEngineRunning());
    }
}

TEST_F(AudioServiceTest, TheMonitorRefusesToPlayIntoTheVirtualMicrophone) {
    AudioService service(passthrough_);
    service.start(kOutput, std::nullopt);
    {
        ScopedDefault output(AudioScope::output, "vantorelle_microphone_feed");
        EXPECT_EQ(service.setMonitor(true),
                  QString("Your computer's sound output is set to Vantorelle. Choose speakers or headphones in Sound "
                          "settings to use the live demo."));
        EXPECT_FALSE(service.monitorOn());
        try {
            service.startMonitor();
            ADD_FAILURE() << "the monitor started";
        } catch (const ProductError& e) {
            EXPECT_EQ(e.code(), 4);
        }
    }
    // On the speaker it plays, and a restart brings it back.
    EXPECT_EQ(service.setMonitor(true), std::nullopt);
    EXPECT_TRUE(service.monitorOn());
    EXPECT_TRUE(impl(service).monitorEngine.running());
    service.stop();
    EXPECT_FALSE(impl(service).monitorEngine.running());
    service.start(kOutput, std::nullopt);
    EXPECT_TRUE(impl(service).monitorEngine.running());
    EXPECT_EQ(service.setMonitor(false), std::nullopt);
    EXPECT_FALSE(impl(service).monitorEngine.running());
}

// Fault: the monitor follows the default output, and when the user chose the virtual microphone as the output during
// the live demo, the monitor went there too and call apps heard the voice twice.
TEST_F(AudioServiceTest, AMonitorMovedOntoTheVirtualMicrophoneFallsSilentAndSaysSo) {
    AudioService service(passthrough_);
    std::mutex mutex;
    std::vector<QString> reasons;
    service.setOnMonitorStopped([&](const QString& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    });
    service.start(kOutput, std::nullopt);
    ASSERT_EQ(service.setMonitor(true), std::nullopt);
    EXPECT_EQ(impl(service).monitorEngine.device(), "test_speaker");
    {
        ScopedDefault output(AudioScope::output, "vantorelle_microphone_feed");
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !reasons.empty();
        }));
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reasons, std::vector<QString>{QString("Your computer's sound output is set to Vantorelle. Choose "
                                                        "speakers or headphones in Sound settings to use the live "
                                                        "demo.")});
    }
    // Until the owner turns it off, it plays silence there, whatever is waiting for it. (The stream is stopped first:
    // the render call below is the test's own.)
    impl(service).monitorEngine.stop();
    impl(service).monitorFifo.appendKeepingLast(std::vector<float>(100, 0.5f), AudioService::kMonitorLimit);
    std::vector<float> rendered(100, 1.0f);
    impl(service).renderMonitor(rendered);
    EXPECT_EQ(rendered, std::vector<float>(100, 0.0f));
    // Started again on the speaker, it plays.
    ASSERT_EQ(service.setMonitor(true), std::nullopt);
    EXPECT_FALSE(impl(service).monitorSilenced);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reasons.size(), 1u);
}

// Fault: while nothing converted was waiting (before the first chunk, and between a stop and the next start) the
// virtual microphone was left unfed, so a call app that began listening then heard nothing until audio resumed.
TEST_F(AudioServiceTest, TheVirtualMicrophoneHearsSilenceWhileIdle) {
    // A service started and stopped with nothing converted, then a call app that begins listening: how many times the
    // server found the output empty meanwhile.
    const auto idleOnce = [&]() -> uint64_t {
        AudioService service(passthrough_);
        service.start(kOutput, std::nullopt);  // the microphone gets no data: nothing is converted
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service.stop();
        EXPECT_TRUE(service.outEngineRunning()) << "the virtual microphone is no longer fed after stop()";
        CallApp app;
        if (!app.open()) {
            ADD_FAILURE() << "the call app could not record";
            return 0;
        }
        EXPECT_TRUE(eventually([&] { return app.heard().size() >= 4800; }, std::chrono::seconds(3)));
        const auto heard = app.heard();
        EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](float v) { return v == 0.0f; }));
        return impl(service).outEngine.underflows();
    };
    uint64_t wentDry = idleOnce();
    // A busy computer can leave the output's thread unscheduled for longer than its queue lasts, now and then; an
    // output that is not fed runs dry every time. Only after a dry spell is it watched again.
    for (int again = 0; again < 2 && wentDry > 0; ++again) wentDry = idleOnce();
    EXPECT_EQ(wentDry, 0u) << "the output ran dry while idle";
}

}  // namespace
}  // namespace vantorelle
