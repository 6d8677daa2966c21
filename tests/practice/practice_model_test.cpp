// The practice model on fakes: listeners that answer when the test says, a recorder that writes the take the test
// asks for and reads the levels it sets, and clocks of the test's own. No sound server is needed.
#include "practice/practice_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/base/settings.h"
#include "practice/practice_pool.h"
#include "practice/practice_uploader.h"
#include "tests/practice/practice_fakes.h"
#include "tests/practice/qt_printers.h"
#include "tests/support/https_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = PracticeModel::Stage;
using testing::BackgroundJobs;
using testing::RecorderScript;
using testing::ScopedEnv;
using testing::ScriptedListener;
using testing::ScriptedRecorder;
using testing::spinUntil;
using testing::TempDir;

const QStringList kSentences = {"Go forward ten meters.", "The birch canoe slid on the smooth planks.",
                                "Glue the sheet to the dark blue background."};
// 2024-05-15 12:00 UTC, a Wednesday, on the history's scale.
constexpr double kNow = 737467200;

// A result told apart by its tip, which names the listener that gave it.
Grading::Result result(int score, const char* who) {
    return {score, Grading::heardWords({QString::fromLatin1(who)}, {true}), QString::fromLatin1(who)};
}

std::exception_ptr graderUnavailable() {
    return std::make_exception_ptr(SphinxSpeechGrader::GraderError(SphinxSpeechGrader::GraderError::Case::unavailable));
}

class PracticeModelTest : public ::testing::Test {
protected:
    PracticeModelTest() { fs::create_directories(runtime()); }
    ~PracticeModelTest() override {
        model_.reset();
        sphinx_->failAll();
        whisper_->failAll();
    }

    fs::path runtime() const { return dir_ / "run"; }
    fs::path take() const { return runtime() / "Vantorelle" / "practice.wav"; }
    fs::path queue() const { return dir_ / "data" / "Vantorelle" / "practice-contributions"; }

    PracticeModel& model() {
        if (!model_)
            model_ = std::make_unique<PracticeModel>(PracticeModel::Options{
                .pickPrompts = [](qsizetype count) { return kSentences.mid(0, count); },
                .systemListener = sphinx_,
                .whisperListener =
                    [this](PracticeListener::Progress p) {
                        progress_ = std::move(p);
                        return whisper_;
                    },
                .startRecorder = ScriptedRecorder::factory(recording_),
                .clock = [this] { return now_; },
                .wallClock = [this] { return wallNow_; },
                .calendar = [] { return WeekCalendar("UTC", 2); },
                .runInBackground = jobs_.runner(),
            });
        return *model_;
    }

    // Lets every listener run that is not waiting for an answer hand its outcome to the model.
    void settle() {
        jobs_.settle([this] { return sphinx_->waiting() + whisper_->waiting(); });
    }
    // A started exercise whose current take went to both listeners.
    void gradeATake() {
        if (model().stage() == Stage::idle) model().start();
        model().stopAndGrade();
        ASSERT_EQ(model().stage(), Stage::grading);
    }
    // Both listeners answer the current take with these scores, Whisper first.
    void bothAnswer(int whisper, int sphinx) {
        whisper_->answer(result(whisper, "whisper"));
        sphinx_->answer(result(sphinx, "sphinx"));
        settle();
    }
    std::vector<nlohmann::json> queuedMetadata() const {
        std::vector<nlohmann::json> metas;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(queue(), ignored))
            if (entry.path().extension() == ".json")
                metas.push_back(nlohmann::json::parse(std::ifstream(entry.path())));
        return metas;
    }

    TempDir dir_;
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime().string()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    // An address nobody answers on: takes are queued, and stay.
    ScopedEnv uploads_{"VANTORELLE_UPLOAD_BASE_URL", "https://127.0.0.1:1/Prod/"};
    std::shared_ptr<ScriptedListener> sphinx_ = std::make_shared<ScriptedListener>();
    std::shared_ptr<ScriptedListener> whisper_ = std::make_shared<ScriptedListener>();
    PracticeListener::Progress progress_;
    RecorderScript recording_;
    PracticeModel::Clock::time_point now_{};
    double wallNow_ = kNow;
    BackgroundJobs jobs_;  // after the listeners: its threads are joined before they go
    std::unique_ptr<PracticeModel> model_;
};

TEST_F(PracticeModelTest, MadeIdleWithThreeSentencesAndStartArmsTheFirstTake) {
    EXPECT_EQ(model().prompts(), kSentences);
    EXPECT_EQ(model().stage(), Stage::idle);
    EXPECT_FALSE(model().hasRecorder());
    EXPECT_TRUE(model().sessions().empty());

    model().start();
    EXPECT_EQ(model().stage(), Stage::prompt);
    EXPECT_EQ(model().index(), 0);
    EXPECT_TRUE(model().hasRecorder());
    EXPECT_EQ(model().takeURL(), take());
    settle();
    EXPECT_EQ(whisper_->loads, 1);  // the warm-up
}

// The listeners answer in the order each row gives; the stage after each answer, the take's score, the lowest result
// and the error follow the merge rule.
TEST_F(PracticeModelTest, TheFirstResultShowsTheSecondRefinesItAFailureWaitsForTheOther) {
    const std::string unavailableLine =
        "Sphinx listener failed: [Vantorelle.SphinxSpeechGrader.GraderError 1] The operation couldn\u2019t be "
        "completed. (Vantorelle.SphinxSpeechGrader.GraderError error 1.)";
    struct Step {
        ScriptedListener* who;
        std::optional<int> score;  // none: it fails
        std::exception_ptr error = graderUnavailable();
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Stage> stages;
        std::optional<int64_t> takeScore;
        const char* lowest;
        std::string error;
    };
    ScriptedListener* w = whisper_.get();
    ScriptedListener* s = sphinx_.get();
    const auto noSpeech =
        std::make_exception_ptr(SpeechRecognizerError(SpeechRecognizerError::noSpeech, "No speech detected"));
    const std::vector<Case> cases = {
        {"means are truncated", {{w, 67}, {s, 70}}, {Stage::result, Stage::result}, 68, "whisper", ""},
        {"Whisper wins a tie", {{s, 80}, {w, 80}}, {Stage::result, Stage::result}, 80, "whisper", ""},
        {"the lower one is lowest", {{s, 55}, {w, 90}}, {Stage::result, Stage::result}, 72, "sphinx", ""},
        {"system listener fails", {{s, {}}, {w, 90}}, {Stage::grading, Stage::result}, 90, "whisper", unavailableLine},
        {"its recognizer's error",
         {{s, {}, noSpeech}, {w, 40}},
         {Stage::grading, Stage::result},
         40,
         "whisper",
         "Sphinx listener failed: [Vantorelle.SpeechRecognizer 1] No speech detected"},
        {"Whisper fails first", {{w, {}}, {s, 50}}, {Stage::grading, Stage::result}, 50, "sphinx", ""},
        {"Whisper fails after a result", {{s, 50}, {w, {}}}, {Stage::result, Stage::result}, 50, "sphinx", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model().start();
        gradeATake();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.score)
                step.who->answer(result(*step.score, step.who == w ? "whisper" : "sphinx"));
            else
                step.who->fail(step.error);
            settle();
            EXPECT_EQ(model().stage(), c.stages[i]) << "after answer " << i;
        }
        EXPECT_EQ(model().takeScore(), c.takeScore);
        ASSERT_TRUE(model().lowestResult());
        EXPECT_EQ(model().lowestResult()->tip, QString::fromLatin1(c.lowest));
        EXPECT_EQ(model().error().value_or(QString()).toStdString(), c.error);
        EXPECT_FALSE(model().anyListenerPending());
        EXPECT_EQ(sphinx_->prompts().back(), kSentences[0]);
        EXPECT_EQ(whisper_->prompts().back(), kSentences[0]);
    }
}

TEST_F(PracticeModelTest, WhenBothFailTheSameSentenceIsArmedAgain) {
    model().start();
    gradeATake();
    const int recorders = recording_.made;
    whisper_->fail(graderUnavailable());
    sphinx_->fail(graderUnavailable());
    settle();
    EXPECT_EQ(model().stage(), Stage::prompt);
    EXPECT_EQ(model().index(), 0);
    EXPECT_TRUE(model().scores().empty());
    EXPECT_EQ(recording_.made, recorders + 1);
    EXPECT_TRUE(model().hasRecorder());
    EXPECT_TRUE(model().error()->startsWith("Sphinx listener failed: [")) << model().error()->toStdString();
    EXPECT_FALSE(model().lowestResult());
    EXPECT_FALSE(model().takeScore());
}

TEST_F(PracticeModelTest, ATakeOf4000BytesIsEmptyAnd4001IsGraded) {
    for (size_t bytes : {size_t{4000}, size_t{4001}}) {
        SCOPED_TRACE(bytes);
        recording_.takeBytes = bytes;
        model().start();
        const int recorders = recording_.made;
        model().stopAndGrade();
        if (bytes == 4000) {
            EXPECT_EQ(model().stage(), Stage::prompt);
            EXPECT_EQ(model().error(),
                      QStringLiteral("The recording was empty (4000 bytes) \u2014 is the microphone available?"));
            EXPECT_EQ(recording_.made, recorders + 1);  // armed again
            EXPECT_TRUE(model().hasRecorder());
        } else {
            EXPECT_EQ(model().stage(), Stage::grading);
            EXPECT_FALSE(model().hasRecorder());
            settle();
            EXPECT_EQ(sphinx_->waiting(), 1u);
            EXPECT_EQ(whisper_->waiting(), 1u);
        }
    }
}

// Scores 80, 91 and 70 make one session of 80; each scored take is queued for upload under its own sentence.
TEST_F(PracticeModelTest, ThreeAcceptedTakesSaveOneSessionAndQueueEachTake) {
    model().start();
    for (int score : {80, 91, 70}) {
        gradeATake();
        bothAnswer(score, score);
        model().next();
    }
    EXPECT_EQ(model().stage(), Stage::idle);
    EXPECT_EQ(model().index(), 0);
    EXPECT_TRUE(model().scores().empty());
    EXPECT_FALSE(model().hasRecorder());
    ASSERT_EQ(model().sessions().size(), 1u);
    EXPECT_EQ(model().sessions()[0].score, 80);
    EXPECT_EQ(model().sessions()[0].date, kNow);
    EXPECT_EQ(PracticeModel(PracticeModel::Options{.systemListener = sphinx_}).sessions(), model().sessions());

    std::vector<std::pair<std::string, int>> queued;
    for (const auto& meta : queuedMetadata()) queued.emplace_back(meta.at("prompt"), meta.at("score"));
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::pair<std::string, int>>{{kSentences[2].toStdString(), 70},
                                                                {kSentences[0].toStdString(), 80},
                                                                {kSentences[1].toStdString(), 91}}));
    EXPECT_EQ(queuedMetadata().at(0).at("recordedAt"), "2024-05-15T12:00:00Z");
}

TEST_F(PracticeModelTest, NextWithoutAResultAdvancesButKeepsAndSendsNothing) {
    model().start();
    gradeATake();
    model().next();
    EXPECT_EQ(model().index(), 1);
    EXPECT_EQ(model().stage(), Stage::prompt);
    EXPECT_TRUE(model().scores().empty());
    EXPECT_TRUE(queuedMetadata().empty());
}

TEST_F(PracticeModelTest, EndingEarlyKeepsAScoredTakeWithoutSendingIt) {
    model().start();
    model().endEarly();  // before any scored take: nothing saved
    EXPECT_TRUE(model().sessions().empty());
    EXPECT_FALSE(fs::exists(dir_ / "data" / "Vantorelle" / "practice_sessions.json"));

    model().start();
    gradeATake();
    bothAnswer(55, 55);
    model().endEarly();
    EXPECT_EQ(model().stage(), Stage::idle);
    EXPECT_EQ(model().index(), 0);
    EXPECT_EQ(model().prompts(), kSentences);
    ASSERT_EQ(model().sessions().size(), 1u);
    EXPECT_EQ(model().sessions()[0].score, 55);
    EXPECT_TRUE(queuedMetadata().empty());
    EXPECT_EQ(recording_.live, 0);
}

// An outcome that comes after the take it graded was left behind (try again, next, end) changes nothing; the Whisper
// note of such a take stays until a current Whisper outcome clears it.
TEST_F(PracticeModelTest, OutcomesOfASupersededTakeChangeNothing) {
    const std::vector<std::pair<const char*, std::function<void(PracticeModel&)>>> leaves = {
        {"try again", [](PracticeModel& m) { m.tryAgain(); }},
        {"next", [](PracticeModel& m) { m.next(); }},
        {"end early", [](PracticeModel& m) { m.endEarly(); }},
    };
    for (const auto& [name, leave] : leaves) {
        SCOPED_TRACE(name);
        whisper_->setLoaded(false);
        model().start();
        settle();  // the warm-up loads it
        whisper_->setLoaded(false);
        gradeATake();
        EXPECT_EQ(model().whisperNote(), PracticeModel::kWhisperNote);
        sphinx_->answer(result(60, "sphinx"));
        settle();
        ASSERT_EQ(model().stage(), Stage::result);
        leave(model());
        const Stage stage = model().stage();
        const qint64 index = model().index();
        whisper_->answer(result(90, "whisper"));
        settle();
        EXPECT_EQ(model().stage(), stage);
        EXPECT_EQ(model().index(), index);
        EXPECT_TRUE(model().whisperState().pending());
        EXPECT_TRUE(model().sphinxState().pending());
        EXPECT_EQ(model().whisperNote(), PracticeModel::kWhisperNote);
    }
    // A current take's Whisper outcome clears the note.
    gradeATake();
    whisper_->fail(graderUnavailable());
    settle();
    EXPECT_EQ(model().whisperNote(), std::nullopt);
}

TEST_F(PracticeModelTest, TakesGoToTheQueueUnlessContributingIsStoredAsFalse) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        size_t queued;
    };
    const std::vector<Case> cases = {
        {"false", QVariant(false), 0},    {"true", QVariant(true), 1},  {"absent", std::nullopt, 1},
        {"a text", QVariant("false"), 1}, {"a number", QVariant(0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(queue());
        if (c.stored)
            Settings().setValue(SettingsKey::contributeRecordings, *c.stored);
        else
            Settings().remove(SettingsKey::contributeRecordings);
        EXPECT_EQ(Settings().contributeRecordings(), c.queued == 1) << "the queue reads it as the model does";
        model().start();
        gradeATake();
        bothAnswer(75, 75);
        model().next();
        EXPECT_EQ(queuedMetadata().size(), c.queued);
    }
}

// A build without a usable upload address keeps nothing it could never send; takes queued earlier stay.
TEST_F(PracticeModelTest, WithoutAnUploadAddressNothingIsQueued) {
    fs::create_directories(queue());
    std::ofstream(queue() / "take-1-ABCDEF.wav") << "earlier";
    std::ofstream(queue() / "take-1-ABCDEF.json") << "{}";
    for (const char* address : {"", "http://127.0.0.1:1/Prod/", "not an address"}) {
        SCOPED_TRACE(address);
        ScopedEnv base("VANTORELLE_UPLOAD_BASE_URL", address);
        model().start();
        gradeATake();
        bothAnswer(75, 75);
        model().next();
        EXPECT_EQ(queuedMetadata().size(), 1u);
        PracticeUploader::shared().flush();
        ASSERT_TRUE(spinUntil([] { return !PracticeUploader::shared().flushing(); }, 5s));
        EXPECT_TRUE(fs::exists(queue() / "take-1-ABCDEF.wav"));
    }
}

// Queued recordings are the user's voice: 0600 in a 0700 folder, whatever the umask.
TEST_F(PracticeModelTest, QueuedTakesArePrivateUnderAnOpenUmask) {
    const mode_t before = ::umask(022);
    model().start();
    gradeATake();
    bothAnswer(75, 75);
    model().next();
    ::umask(before);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(queue())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    struct stat st {};
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    for (const fs::path& folder : {queue(), queue().parent_path()}) {
        SCOPED_TRACE(folder.string());
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// A first Whisper load holds its thread for the whole download, and a grading waits behind it. On a machine of two
// cores Qt's global pool has two threads, which the engine's activation and the sign-in requests need meanwhile.
TEST_F(PracticeModelTest, ListenersLeaveTheGlobalPoolFree) {
    struct Downloading : ScriptedListener {
        Downloading() : ScriptedListener(false) {}
        void load() override {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return over; });
        }
        Grading::Result grade(const fs::path& take, const QString& prompt) override {
            load();
            return ScriptedListener::grade(take, prompt);
        }
        void finish() {
            std::lock_guard lock(mutex);
            over = true;
            done.notify_all();
        }
        std::mutex mutex;
        std::condition_variable done;
        bool over = false;
    };
    auto whisper = std::make_shared<Downloading>();
    QThreadPool& global = *QThreadPool::globalInstance();
    const int threads = global.maxThreadCount();
    global.setMaxThreadCount(2);
    {
        PracticeModel model(PracticeModel::Options{
            .pickPrompts = [](qsizetype count) { return kSentences.mid(0, count); },
            .systemListener = sphinx_,
            .whisperListener = [&](PracticeListener::Progress) { return whisper; },
            .startRecorder = ScriptedRecorder::factory(recording_),
        });
        model.start();         // the warm-up: downloading
        model.stopAndGrade();  // both listeners: Whisper waits for the download, the system listener for its answer
        ASSERT_EQ(model.stage(), Stage::grading);
        ASSERT_TRUE(spinUntil([&] { return sphinx_->waiting() == 1; }, 5s));

        std::atomic<bool> ran{false};
        global.start([&] { ran = true; });  // as the engine's activation would
        EXPECT_TRUE(spinUntil([&] { return ran.load(); }, 5s)) << "the global pool is held by practice work";

        whisper->finish();
        sphinx_->failAll();
        whisper->failAll();
        global.waitForDone();
        practicePool().waitForDone();
        QCoreApplication::processEvents();
    }
    global.setMaxThreadCount(threads);
}

// When a take cannot be armed, the take before it (of another sentence) must not be graded or sent in its place:
// arming removes the take file first, so what is left is an empty take.
TEST_F(PracticeModelTest, AFailedArmLeavesNoEarlierTakeToGradeOrSend) {
    model().start();
    gradeATake();
    bothAnswer(90, 90);
    ASSERT_TRUE(fs::exists(take()));
    recording_.failures = 2;  // the next sentence's arm, and the manual start's
    model().next();
    EXPECT_EQ(model().error(), QStringLiteral("Could not start recording: sound server: Connection refused"));
    EXPECT_FALSE(model().hasRecorder());
    EXPECT_FALSE(fs::exists(take()));
    const size_t queued = queuedMetadata().size();

    // The screen's own writes for a manual start, then its second tap: an empty take, not the earlier one.
    model().setError(std::nullopt);
    model().startRecording();
    model().setSpeechStarted(true);
    model().setStage(Stage::listening);
    model().stopAndGrade();
    EXPECT_EQ(model().stage(), Stage::prompt);
    EXPECT_EQ(model().error(), QStringLiteral("The recording was empty (0 bytes) \u2014 is the microphone available?"));
    EXPECT_EQ(sphinx_->prompts().size(), 1u);
    model().next();
    EXPECT_EQ(queuedMetadata().size(), queued);

    // The model's manual start keeps the sentence up with the recording error instead of pretending to listen.
    recording_.failures = 2;
    model().startRecording();
    model().manualStart();
    EXPECT_EQ(model().stage(), Stage::prompt);
    EXPECT_FALSE(model().speechStarted());
    EXPECT_EQ(model().error(), QStringLiteral("Could not start recording: sound server: Connection refused"));
    model().manualStart();
    EXPECT_EQ(model().stage(), Stage::listening);
    EXPECT_TRUE(model().speechStarted());
    EXPECT_EQ(model().error(), std::nullopt);
}

TEST_F(PracticeModelTest, WhisperProgressShowsWhileItsModelIsFetched) {
    whisper_->setLoaded(false);
    model();
    ASSERT_TRUE(progress_);
    EXPECT_EQ(model().whisperProgress(), std::nullopt);
    struct Report {
        WhisperDownloadProgress progress;
        std::optional<double> shown;
    };
    for (const Report& r :
         {Report{{"config.json", 100, 200}, 0.0}, Report{{"model.safetensors", 50, 200}, 0.25},
          Report{{"model.safetensors", 200, 200}, 1.0}, Report{{"model.safetensors", 10, -1}, std::nullopt}}) {
        SCOPED_TRACE(r.progress.received);
        progress_(r.progress);
        QCoreApplication::processEvents();
        EXPECT_EQ(model().whisperProgress(), r.shown);
    }
    progress_({"model.safetensors", 50, 200});
    QCoreApplication::processEvents();
    model().start();  // the warm-up's load ends the download
    settle();
    EXPECT_EQ(model().whisperProgress(), std::nullopt);
    progress_({"model.safetensors", 60, 200});  // late, from a download that is over
    QCoreApplication::processEvents();
    EXPECT_EQ(model().whisperProgress(), std::nullopt);
}

TEST_F(PracticeModelTest, HistoryIsLoadedSavedAndAveragedByCalendarWeek) {
    // A session seven weeks back, and one this week.
    const double week = 7 * 24 * 3600;
    fs::create_directories(dir_ / "data" / "Vantorelle");
    std::ofstream(dir_ / "data" / "Vantorelle" / "practice_sessions.json")
        << R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":)" << std::to_string(kNow - 7 * week)
        << R"(,"score":40},{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","date":)" << std::to_string(kNow - 3600)
        << R"(,"score":70}])";
    EXPECT_EQ(model().sessions().size(), 2u);
    EXPECT_EQ(model().thisWeekAverage(), 70);
    EXPECT_EQ(model().eightWeeksAgoAverage(), 40);
    EXPECT_EQ(model().weekAverage(1, model().now()), std::nullopt);

    model().start();
    gradeATake();
    bothAnswer(85, 85);
    model().endEarly();
    EXPECT_EQ(model().thisWeekAverage(), 77);
    EXPECT_EQ(model().weekAverage(0, kNow + week), std::nullopt);
    EXPECT_EQ(model().weekAverage(1, kNow + week), 77);
}

// The level rules tick by tick, on the fake clock: each row's levels come 0.1 s apart (or after the time its step
// gives), and the row says at which tick the stage turned listening and at which one the take ended.
TEST_F(PracticeModelTest, TheMeterStartsAndEndsTakesByLevelAndTime) {
    struct Tick {
        float level;
        std::chrono::milliseconds after = 100ms;
    };
    const auto repeat = [](float level, int count, std::chrono::milliseconds after = 100ms) {
        return std::vector<Tick>(static_cast<size_t>(count), Tick{level, after});
    };
    const auto join = [](std::initializer_list<std::vector<Tick>> parts) {
        std::vector<Tick> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
        std::optional<size_t> listening;                         // the tick that started speech
        std::optional<size_t> ended;                             // the tick that ended the take
        std::optional<std::chrono::milliseconds> manualStart{};  // when the user tapped, after arming
    };
    const std::vector<Case> cases = {
        {"-35 starts nothing, -34.9 does", join({repeat(-35, 3), {{-34.9f}}}), 3, std::nullopt},
        {"between the thresholds nothing happens before speech", repeat(-40, 20), std::nullopt, std::nullopt},
        // Speech, then silence: it begins at tick 1 and lasts 1.2 s at tick 13; tick 14 is past it.
        {"silence of exactly 1.2 s goes on; the tick after ends", join({{{-20}}, repeat(-45.1f, 14)}), 0, 14},
        {"-45 is no silence and clears a running one", join({{{-20}}, repeat(-50, 10), {{-45}}, repeat(-50, 14)}), 0,
         25},
        {"a level that is not a number clears silence", join({{{-20}}, repeat(-50, 10), {{nan}}, repeat(-50, 14)}), 0,
         25},
        // Armed at 0; speech from 5 s (tick 49) on without a pause: 15 s of it is 20 s, tick 199; 20.1 s ends.
        {"a take ends more than 15 s after speech began", join({repeat(-60, 49), repeat(-20, 170)}), 49, 200},
        {"before speech no time limit applies", repeat(-60, 300), std::nullopt, std::nullopt},
        // A slow starter: speech at 16.1 s is not cut after a tenth of a second; it ends at 31.2 s.
        {"speech that starts after 15 s is not cut", join({repeat(-60, 160), repeat(-20, 160)}), 160, 311},
        // The tap at 16 s: 15 s later is 31 s, tick 149.
        {"a manual start after 15 s counts from the tap", repeat(-40, 160), std::nullopt, 150, 16s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model().endEarly();
        model().start();
        if (c.manualStart) {
            now_ += *c.manualStart;
            model().manualStart();
        }
        std::optional<size_t> listening, ended;
        for (size_t i = 0; i < c.ticks.size() && !ended; ++i) {
            now_ += c.ticks[i].after;
            recording_.level = c.ticks[i].level;
            const int live = recording_.live;
            model().meterTick();
            if (!listening && model().stage() == Stage::listening && !c.manualStart) listening = i;
            if (recording_.live < live || model().stage() == Stage::grading) ended = i;
        }
        EXPECT_EQ(listening, c.listening);
        EXPECT_EQ(ended, c.ended);
        model().resetListeners();
    }
}

TEST_F(PracticeModelTest, ArmingAgainStartsTheTakeAfresh) {
    model().start();
    recording_.level = -20;
    model().meterTick();
    ASSERT_EQ(model().stage(), Stage::listening);
    recording_.level = -60;
    now_ += 100ms;
    model().meterTick();  // silence begins
    now_ += 14s;
    model().startRecording();  // a new take: speech, silence and arming time start over
    EXPECT_EQ(recording_.live, 1);
    EXPECT_FALSE(model().speechStarted());
    model().setStage(Stage::prompt);
    for (int i = 0; i < 12; ++i) {
        now_ += 100ms;
        model().meterTick();
    }
    EXPECT_EQ(model().stage(), Stage::prompt);  // silence before speech never ends a take
    recording_.level = -20;
    now_ += 100ms;
    model().meterTick();
    recording_.level = -60;
    for (int i = 0; i < 13; ++i) {
        now_ += 100ms;
        model().meterTick();
    }
    EXPECT_EQ(model().stage(), Stage::listening);  // 1.2 s of silence since it began, not since the old take's
    now_ += 100ms;
    model().meterTick();
    EXPECT_EQ(model().stage(), Stage::grading);
}

TEST_F(PracticeModelTest, TheMeterTicksOnTheMainLoopAndStopsWithTheTake) {
    model().start();
    recording_.level = -20;
    EXPECT_TRUE(spinUntil([&] { return model().stage() == Stage::listening; }, 2s));
    model().endEarly();
    EXPECT_EQ(recording_.live, 0);
}

TEST_F(PracticeModelTest, DroppingTheModelMidTakeLetsTheMicrophoneGo) {
    model().start();
    gradeATake();
    model().tryAgain();
    EXPECT_EQ(recording_.live, 1);
    model_.reset();
    EXPECT_EQ(recording_.live, 0);
    sphinx_->answer(result(50, "sphinx"));  // arrives after the model is gone
    settle();
}

TEST_F(PracticeModelTest, TheTakeFolderIsPrivate) {
    model().start();
    struct stat st {};
    ASSERT_EQ(::stat(take().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An accepted take reaches the upload API: a slot asked for with its sentence and score, then the take's bytes.
TEST_F(PracticeModelTest, AnAcceptedTakeIsUploaded) {
    testing::HttpsTestServer server;
    ScopedEnv trust("VANTORELLE_CA_FILE", server.caFile().string());
    ScopedEnv base("VANTORELLE_UPLOAD_BASE_URL", server.url("/Prod/"));
    server.route("POST", "/Prod/",
                 testing::ScriptedReply{.body = nlohmann::json{{"upload_id", "u1"},
                                                               {"upload_url", server.url("/upload")},
                                                               {"content_type", "audio/x-wav"}}
                                                    .dump()});
    server.route("PUT", "/upload", testing::ScriptedReply{.body = ""});
    recording_.takeBytes = 4500;
    model().start();
    gradeATake();
    bothAnswer(64, 70);
    model().next();
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 2 && !PracticeUploader::shared().flushing(); }));
    const auto requests = server.requests();
    const nlohmann::json slot = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(slot.at("prompt"), kSentences[0].toStdString());
    EXPECT_EQ(slot.at("score"), 67);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, std::string(4500, '\x01'));
}

}  // namespace
}  // namespace vantorelle
