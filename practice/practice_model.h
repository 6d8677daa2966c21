#pragma once

// The exercise behind the Practice screen: three sentences read aloud, one take each. A take is armed as soon as its
// sentence shows; the level meter starts it when the user speaks and ends it after a pause (or the user taps the
// microphone twice); two listeners grade it at once, the first result shows and the second refines it; an accepted
// take keeps its score and goes to the contribution queue when the user shares recordings; a finished exercise goes
// into the practice history with the mean of its takes.
//
//     PracticeModel model;               // picks three sentences, loads the history; nothing records yet
//     model.start();                     // stage prompt, the first take armed
//     // the meter: prompt -> listening -> (grading) -> result
//     model.next();                      // the next sentence, or after the last one the end of the exercise
//
// Everything here belongs to the main thread. The listeners and the Whisper warm-up run on the practice pool's threads
// (practice_pool.h); each outcome comes back to the main thread and counts only while its take is still the one
// being graded.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QVariant>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/sound_server/take_recorder.h"
#include "practice/grading.h"
#include "practice/listener_self_test.h"
#include "practice/practice_history.h"
#include "practice/practice_listener.h"

namespace vantorelle {

// What the model works with; an empty member takes the real one. Tests set sentences, fake listeners, a scripted
// recorder and clocks of their own.
struct PracticeModelOptions {
    using Clock = std::chrono::steady_clock;

    // `count` sentences; the real one is PracticePrompts::pick, which remembers them as recently used.
    std::function<QStringList(qsizetype count)> pickPrompts{};
    // The system listener (pocketsphinx).
    std::shared_ptr<PracticeListener> systemListener{};
    // The Whisper listener, made with the handler of its model's download progress.
    std::function<std::shared_ptr<PracticeListener>(PracticeListener::Progress)> whisperListener{};
    // Starts recording a take into the file; throws with the reason.
    std::function<std::unique_ptr<TakeRecorder>(const std::filesystem::path&)> startRecorder{};
    // The monotonic clock the meter times silence and takes on: a wall clock set back would hold a take open.
    std::function<Clock::time_point()> clock{};
    // Now on the practice history's scale (seconds since 2001-01-01 UTC): session dates, weekly values, uploads.
    std::function<double()> wallClock{};
    // The user's calendar, for the weekly values.
    std::function<WeekCalendar()> calendar{};
    // Runs a listener's job off the main thread; the practice pool.
    std::function<void(std::function<void()>)> runInBackground{};
};

class PracticeModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList prompts READ prompts NOTIFY changed)
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)
    Q_PROPERTY(qint64 index READ index NOTIFY changed)
    Q_PROPERTY(QVariant whisperNote READ whisperNoteForScreens NOTIFY changed)
    Q_PROPERTY(QVariant whisperProgress READ whisperProgressForScreens NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorForScreens NOTIFY changed)

public:
    enum class Stage {
        idle,       // no exercise
        prompt,     // a sentence shows, its take armed
        listening,  // the user speaks
        grading,    // the take is with the listeners
        result,     // at least one listener graded it
    };
    Q_ENUM(Stage)

    // One listener's outcome for the current take.
    struct ListenerState {
        enum class Kind { pending, done, failed };
        Kind kind = Kind::pending;
        std::optional<Grading::Result> result{};  // with done only

        bool pending() const { return kind == Kind::pending; }
        bool done() const { return kind == Kind::done; }
        bool failed() const { return kind == Kind::failed; }
    };

    using Clock = std::chrono::steady_clock;
    using Options = PracticeModelOptions;

    // The level meter's rule: a level above startDB starts the speech, one below stopDB is silence; silence longer
    // than endSilence ends the take, and so does speech going on for longer than maxTake. Before speech a take waits
    // as long as it takes; the file holds everything from arming.
    static constexpr float startDB = -35.0f;
    static constexpr float stopDB = -45.0f;
    static constexpr std::chrono::milliseconds endSilence{1200};
    static constexpr std::chrono::milliseconds maxTake{15000};
    static constexpr std::chrono::milliseconds meterInterval{100};
    // A take of this many bytes or fewer holds no speech: a WAV header and a few milliseconds at the most.
    static constexpr std::uintmax_t emptyTakeBytes = 4000;

    static inline const QString kWhisperNote = QStringLiteral("Getting the Whisper model \u2014 first run only");

    // Picks three sentences and loads the history; records nothing and starts no listener.
    explicit PracticeModel(Options options = {}, QObject* parent = nullptr);
    // Ends the armed take, if any: the microphone is let go. Listener runs still under way are dropped.
    ~PracticeModel() override;

    // ---- the exercise --------------------------------------------------------------------------------------------

    // A new exercise: three new sentences, the first take armed, the Whisper model loaded ahead of its first take.
    void start();
    // Ends the take and sends it to both listeners; a take of emptyTakeBytes or fewer is refused and armed again.
    void stopAndGrade();
    // Accepts the take (its score kept, the take offered to the contribution queue) and moves to the next sentence,
    // or after the last one saves the exercise and ends it.
    void next();
    // Ends the exercise now: a scored take counts but is not offered, and an exercise with scores is saved.
    void endEarly();
    // Forgets the take's listener outcomes: both pending, and outcomes still on their way are dropped.
    void resetListeners();
    // Arms a new take (ending an armed one). A failure shows in `error` as "Could not start recording: " and the
    // reason, and leaves no take armed and no take file: an earlier take can never pass for this one.
    void startRecording();
    // Ends the armed take without grading it.
    void stopRecorder();

    // The microphone button while the stage is not listening: the take runs as if the meter had heard speech (only
    // its ending rules apply), armed first when none is. When arming fails the stage stays as it was, with the
    // recording error.
    void manualStart();
    // The try-again button on a result: the same sentence, a new take.
    void tryAgain();

    // The screen's direct writes. Each notifies observers when the value changes.
    void setStage(Stage stage);
    void setError(const std::optional<QString>& error);
    void setSpeechStarted(bool started);

    // One tick of the level meter (the timer calls it every meterInterval while a take is armed).
    void meterTick();

    // ---- what the screen reads ----------------------------------------------------------------------------------

    const QStringList& prompts() const { return prompts_; }
    Stage stage() const { return stage_; }
    qint64 index() const { return index_; }
    const ListenerState& whisperState() const { return whisperState_; }
    const ListenerState& sphinxState() const { return sphinxState_; }
    const std::optional<QString>& whisperNote() const { return whisperNote_; }
    // While the Whisper model is being fetched: how much of it has come, 0 to 1. None otherwise.
    const std::optional<double>& whisperProgress() const { return whisperProgress_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<int64_t>& scores() const { return scores_; }
    // Whether a take is armed (its recorder made and running).
    bool hasRecorder() const { return recorder_ != nullptr; }
    bool speechStarted() const { return speechStarted_; }

    // practice.wav in the private temporary folder: where every take is recorded, and what the listeners, the
    // playback and the contribution queue read. Empty when no private folder can be made.
    std::filesystem::path takeURL() const;

    // The results of the listeners that are done: Whisper's first, then the system listener's.
    std::vector<Grading::Result> finishedResults() const;
    // The finished result with the lowest score; of equal scores the first (Whisper's).
    std::optional<Grading::Result> lowestResult() const;
    // The integer mean of the finished results' scores, truncated toward zero.
    std::optional<int64_t> takeScore() const;
    bool anyListenerPending() const { return whisperState_.pending() || sphinxState_.pending(); }
    bool isLastPrompt() const { return index_ == prompts_.size() - 1; }

    // ---- the history --------------------------------------------------------------------------------------------

    // Every finished exercise, oldest first.
    const std::vector<PracticeSession>& sessions() const { return history_.sessions(); }
    // Saves the exercise in progress: one session with the integer mean of `scores` (none without scores), which
    // are then emptied.
    void finishSession();
    // The integer mean of the sessions of the calendar week that holds `now` moved back `weeksAgo` weeks, in the
    // model's calendar; none without sessions there. `now` is one reading of now() for a whole chart.
    std::optional<int64_t> weekAverage(int weeksAgo, double now) const;
    // weekAverage for this week, and for seven weeks back (the chart's two ends), from one reading of the clock.
    std::optional<int64_t> thisWeekAverage() const;
    std::optional<int64_t> eightWeeksAgoAverage() const;
    // Now on the history's scale, from the model's wall clock.
    double now() const { return wallClock_(); }
    WeekCalendar calendar() const { return calendar_(); }

    // ---- the listener self-test ---------------------------------------------------------------------------------

    static void runSelfTestIfPresent() { vantorelle::runSelfTestIfPresent(); }
    static void runSelfTest(const std::filesystem::path& recording, const QString& expected,
                            const std::filesystem::path& resultFile, const SelfTestListeners& listeners = {}) {
        vantorelle::runSelfTest(recording, expected, resultFile, listeners);
    }

signals:
    void changed();
    // A line for the engine log: why the Whisper listener failed, once per kind of failure (its domain and code) for
    // the model's life, however many takes it fails. The card itself only says the take was not heard.
    void logMessage(const QString& line);

private:
    // A listener's outcome: a result, or what went wrong.
    struct Outcome {
        std::optional<Grading::Result> result;
        std::exception_ptr error;
    };

    QVariant whisperNoteForScreens() const;
    QVariant whisperProgressForScreens() const;
    QVariant errorForScreens() const;

    void warmWhisper();
    void runSphinxListener(const std::filesystem::path& take, const QString& prompt, const QUuid& gradingID);
    void runWhisperListener(const std::filesystem::path& take, const QString& prompt, const QUuid& gradingID);
    // Runs `listener` on the background with the take and hands its outcome to `apply` on the main thread.
    void listen(std::shared_ptr<PracticeListener> listener, const std::filesystem::path& take, const QString& prompt,
                std::function<void(PracticeModel*, const Outcome&)> apply);
    void applySphinxOutcome(const QUuid& gradingID, const Outcome& outcome);
    void applyWhisperOutcome(const QUuid& gradingID, const Outcome& outcome);
    void noteDownload(const WhisperDownloadProgress& progress);
    void noteWhisperFailure(const std::exception_ptr& error);
    void appendError(const QString& line);
    void listenerFinished();
    void submitTake(const std::filesystem::path& take);
    bool contributeRecordings() const;
    void setWhisperNote(const std::optional<QString>& note);
    void setWhisperProgress(const std::optional<double>& progress);

    std::function<QStringList(qsizetype)> pickPrompts_;
    std::function<std::unique_ptr<TakeRecorder>(const std::filesystem::path&)> startRecorder_;
    std::function<Clock::time_point()> clock_;
    std::function<double()> wallClock_;
    std::function<WeekCalendar()> calendar_;
    std::function<void(std::function<void()>)> runInBackground_;

    QStringList prompts_;
    Stage stage_ = Stage::idle;
    qint64 index_ = 0;
    ListenerState whisperState_;
    ListenerState sphinxState_;
    std::optional<QString> whisperNote_;
    std::optional<double> whisperProgress_;
    std::optional<QString> error_;
    PracticeHistory history_;
    std::vector<int64_t> scores_;
    // Shared with the runs on the pool, which may outlive the model.
    std::shared_ptr<PracticeListener> sphinx_;
    std::shared_ptr<PracticeListener> whisper_;
    std::unique_ptr<TakeRecorder> recorder_;
    QUuid gradingID_ = QUuid::createUuid();
    QTimer meterTimer_;
    bool speechStarted_ = false;
    std::optional<Clock::time_point> silenceBegan_;
    std::optional<Clock::time_point> armedAt_;
    // When the meter heard speech begin, or the user started the take by hand; maxTake counts from it.
    std::optional<Clock::time_point> speechBegan_;
    // The kinds of Whisper failure (domain, code) already in the engine log.
    std::set<std::pair<QString, int>> loggedWhisperFailures_;
};

}  // namespace vantorelle
