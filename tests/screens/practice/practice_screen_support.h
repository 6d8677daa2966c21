#pragma once

// What the Practice screen's suites share: the screen's parts under the test's control (a model on scripted
// listeners and recorders with a fixed clock and calendar, a player whose converter waits for the test's go-ahead and
// whose players play nothing, dates in en_US and UTC), a practice history written before the screen opens, and the
// application on the Practice section at its minimum size.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/passthrough_converter.h"
#include "platform/base/wav_file.h"
#include "practice/practice_history.h"
#include "practice/practice_pool.h"
#include "screens/practice/practice_view.h"
#include "tests/practice/practice_fakes.h"
#include "tests/screens/screen_support.h"

namespace vantorelle::testing {

// 2025-03-14 12:00 UTC, a Friday, on the history's scale.
inline double practiceNow() {
    return static_cast<double>(QDateTime(QDate(2025, 3, 14), QTime(12, 0), QTimeZone::utc()).toSecsSinceEpoch()) -
           kReferenceDateOffset;
}

inline WeekCalendar practiceCalendar() {
    return WeekCalendar("UTC", 2);  // weeks from Monday
}

// A Whisper listener whose model never loads: its note shows while it grades.
struct UnloadedListener : ScriptedListener {
    UnloadedListener() : ScriptedListener(false) {}
    void load() override { ++loads; }
};

// A scripted recorder whose take is a real WAV file of `takeBytes` bytes (a quiet tone), so it plays and converts.
class WavTakeRecorder : public ScriptedRecorder {
public:
    WavTakeRecorder(const std::filesystem::path& file, RecorderScript& script)
        : ScriptedRecorder(file, script), file_(file), script_(script) {}
    ~WavTakeRecorder() override { stop(); }
    void stop() override {
        if (done_) return;
        done_ = true;
        ScriptedRecorder::stop();
        if (script_.takeBytes < 44) return;
        std::vector<int16_t> tone((script_.takeBytes - 44) / 2);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 40 < 20 ? 800 : -800);
        WavWriter out(file_, 16000, 1);
        out.append(tone);
        out.finish();
    }

    static std::function<std::unique_ptr<TakeRecorder>(const std::filesystem::path&)> factory(RecorderScript& s) {
        return [&s](const std::filesystem::path& file) -> std::unique_ptr<TakeRecorder> {
            if (s.failures > 0) {
                --s.failures;
                throw std::runtime_error("sound server: Connection refused");
            }
            return std::make_unique<WavTakeRecorder>(file, s);
        };
    }

private:
    std::filesystem::path file_;
    RecorderScript& script_;
    bool done_ = false;
};

// A converter factory that holds every build until the test lets it go; then the pass-through converter. With
// holdInProcess(), builds go through at once and the converter's first process() of each conversion waits instead,
// counting every call, so a test sees whether an abandoned conversion goes on.
class HeldConverters {
public:
    ~HeldConverters() { release(); }
    TakePlayback::ConverterFactory factory() {
        return [this](bool freeVC) -> std::unique_ptr<VoiceConverter> {
            std::unique_lock lock(mutex_);
            asked_.push_back(freeVC);
            if (holdInProcess_) return std::make_unique<Gated>(this);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            --waiting_;
            return std::make_unique<PassthroughConverter>();
        };
    }
    void holdInProcess() {
        std::lock_guard lock(mutex_);
        holdInProcess_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Holds the next conversion's first process() again.
    void hold() {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    int processed() {
        std::lock_guard lock(mutex_);
        return processed_;
    }
    // The held process() throws once released.
    void failing(bool fail) {
        std::lock_guard lock(mutex_);
        failing_ = fail;
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    // The engine each build was for: true for FreeVC.
    std::vector<bool> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    struct Gated : VoiceConverter {
        explicit Gated(HeldConverters* h) : held(h) {}
        double sampleRate() const override { return passThrough.sampleRate(); }
        void load(const std::string&) override {}
        double chunkSeconds() const override { return passThrough.chunkSeconds(); }
        double cushionSeconds() const override { return passThrough.cushionSeconds(); }
        void reset() override {
            passThrough.reset();
            first = true;
        }
        std::vector<float> process(std::span<const float> samples) override {
            {
                std::unique_lock lock(held->mutex_);
                ++held->processed_;
                if (std::exchange(first, false)) {
                    ++held->waiting_;
                    held->changed_.wait(lock, [&] { return held->released_; });
                    --held->waiting_;
                    if (held->failing_) throw std::runtime_error("the converter broke");
                }
            }
            return passThrough.process(samples);
        }
        HeldConverters* held;
        PassthroughConverter passThrough;
        bool first = true;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
    bool holdInProcess_ = false;
    bool failing_ = false;
    int processed_ = 0;
    std::vector<bool> asked_;
};

// Players that play nothing and end when the test says; or, with `failure` set, players that cannot open. Each one
// opened stays listed, with its file and whether it was stopped, after the playback has let it go.
struct SilentPlayers {
    struct State {
        std::filesystem::path file;
        std::function<void()> onFinish;
        bool stopped = false;
    };
    struct Player : TakePlayer {
        std::shared_ptr<State> state;
        void play() override {}
        void stop() override { state->stopped = true; }
    };
    TakePlayback::PlayerFactory factory() {
        return
            [this](const std::filesystem::path& file, std::function<void()> onFinish) -> std::unique_ptr<TakePlayer> {
                if (failure) throw std::runtime_error(*failure);
                auto player = std::make_unique<Player>();
                player->state = std::make_shared<State>(State{file, std::move(onFinish)});
                opened.push_back(player->state);
                return player;
            };
    }
    std::optional<std::string> failure;
    std::vector<std::shared_ptr<State>> opened;
};

// Writes the practice history the screen loads: one session per (weeks back, score), dated at the fixed now moved
// back by that many weeks (and a day, so that no session lies on a week's edge), oldest first.
inline void writeHistory(const std::vector<std::pair<int, int64_t>>& sessions) {
    std::vector<PracticeSession> made;
    for (const auto& [weeks, score] : sessions)
        made.push_back({QUuid::createUuid(), practiceNow() - weeks * 7 * 86400.0 - 86400.0, score});
    QFile file(QString::fromStdString(PracticeHistory::sessionsFileURL().string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*encodeSessions(made));
}

inline Grading::Result gradingOf(int score, std::vector<std::pair<QString, bool>> words, QString tip) {
    Grading::Result r{score, {}, std::move(tip)};
    for (auto& [text, matched] : words) r.heard.push_back({QUuid::createUuid(), text, matched});
    return r;
}

class PracticeScreenTest : public ScreenTest {
protected:
    ~PracticeScreenTest() override {
        whisper_->failAll();
        sphinx_->failAll();
        converters_.release();
        standalone_.reset();
        app_.reset();
        PracticeView::setParts({});
        practicePool().waitForDone();
    }

    // The parts of the screens made from now on; the model picks `sentences` each time.
    void useFakeParts(QStringList sentences = {QStringLiteral("The birch canoe slid on the smooth planks."),
                                               QStringLiteral("Glue the sheet to the dark blue background."),
                                               QStringLiteral("It's easy to tell the depth of a well.")}) {
        PracticeView::setParts({
            .model =
                [this, sentences] {
                    return std::make_unique<PracticeModel>(PracticeModelOptions{
                        .pickPrompts = [sentences](qsizetype) { return sentences; },
                        .systemListener = sphinx_,
                        .whisperListener = [this](PracticeListener::Progress) { return whisper_; },
                        .startRecorder = WavTakeRecorder::factory(recorder_),
                        .wallClock = [] { return practiceNow(); },
                        .calendar = [] { return practiceCalendar(); },
                    });
                },
            .playback =
                [this] {
                    return std::make_unique<TakePlayback>(realConverters_ ? realConverters_ : converters_.factory(),
                                                          players_.factory());
                },
            .formatDate = [](double date) { return PracticeView::formatSessionDate(date, "en_US", "UTC"); },
        });
    }

    // The application signed in, on the Practice section.
    void openPractice() {
        auto& app = startApp(State::loggedIn, true);
        app.contentView()->select(SidebarItem::practice);
        ASSERT_TRUE(processUntil([&] { return view() != nullptr && view()->model() != nullptr; }));
    }
    // A screen's controller of the test's own, shown at once, without a window.
    void openController() {
        standalone_ = std::make_unique<PracticeView>();
        standalone_->appear();
    }
    PracticeView* view() const {
        if (standalone_) return standalone_.get();
        return app_ ? findNamed<PracticeView>(app_->mainWindow(), QStringLiteral("practiceView")) : nullptr;
    }
    PracticeModel& model() const { return *view()->model(); }
    QQuickItem* item(const char* name) const { return findNamed(window(), QString::fromLatin1(name)); }
    QQuickItem* item(const char* within, const char* name) const { return inside(item(within), name); }
    bool showing(const char* name) const {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    QString textOf(QQuickItem* found) const {
        return found ? found->property("text").toString() : QStringLiteral("<none>");
    }

    // Begin, the microphone twice: the take goes to the listeners.
    void takeToGrading() {
        if (model().stage() == PracticeModel::Stage::idle) view()->begin();
        view()->micTapped();
        view()->micTapped();
        ASSERT_EQ(model().stage(), PracticeModel::Stage::grading) << model().error().value_or("").toStdString();
    }
    // Both listeners answer, the system's first.
    void scoreTake(const Grading::Result& whisper, const Grading::Result& sphinx) {
        sphinx_->answer(sphinx);
        ASSERT_TRUE(processUntil([&] { return model().stage() == PracticeModel::Stage::result; }));
        whisper_->answer(whisper);
        ASSERT_TRUE(processUntil([&] { return model().whisperState().done(); }));
    }

    std::unique_ptr<PracticeView> standalone_;
    std::shared_ptr<ScriptedListener> whisper_ = std::make_shared<UnloadedListener>();
    std::shared_ptr<ScriptedListener> sphinx_ = std::make_shared<ScriptedListener>();
    RecorderScript recorder_;
    HeldConverters converters_;
    // When set, the playback builds its converters here instead of through converters_.
    TakePlayback::ConverterFactory realConverters_;
    SilentPlayers players_;
};

}  // namespace vantorelle::testing
