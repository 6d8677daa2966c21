// vantorelle-practice exercise [--sentence TEXT]: one practice exercise on the default microphone, without the screen,
// run by the practice model as the Practice screen runs it: three sentences, each take started and ended by the level
// meter and graded by both listeners, accepted, and the exercise saved in the practice history. It prints
//
//     sentence: Go forward ten meters.
//     stage: prompt
//     stage: listening
//     stage: grading
//     stage: result
//     take: 100 | go forward ten meters
//     ...
//     stage: idle
//     session: 100
//
// "stage: NAME" at every stage change; "sentence: TEXT" when a sentence comes up to be read; after each take, once no
// listener is pending, "take: SCORE | " and the words of the lowest result ("none" and no words when neither listener
// heard anything), after which the take is accepted; at the end "session: SCORE", the new history entry, or
// "session: none". What the screen would show beside it (errors, a failed listener, the Whisper model's download)
// goes to stderr.
// `--sentence` makes every sentence of the exercise TEXT, for checks. A microphone that cannot record ends the run.
#include <QCoreApplication>
#include <QMetaEnum>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>

#include "practice/practice_model.h"
#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {

namespace {

std::string utf8(const QString& s) {
    return s.toStdString();
}

const char* stageName(PracticeModel::Stage stage) {
    return QMetaEnum::fromType<PracticeModel::Stage>().valueToKey(static_cast<int>(stage));
}

// Follows the model and drives it the way a user at the screen would: every take that has been graded is accepted.
class ExerciseRun {
public:
    ExerciseRun(PracticeModel& model, QCoreApplication& app) : model_(model), app_(app) {
        sessionsBefore_ = model_.sessions().size();
        QObject::connect(&model_, &PracticeModel::changed, &app_, [this] { follow(); });
    }

    const std::optional<QString>& failure() const { return failure_; }

private:
    void follow() {
        if (model_.error() != error_) {
            error_ = model_.error();
            if (error_ && error_->startsWith(QStringLiteral("Could not start recording: "))) {
                // Nothing records, and nothing will: a user would look at the microphone first.
                failure_ = *error_;
                app_.quit();
                return;
            }
            if (error_) std::fprintf(stderr, "%s\n", utf8(*error_).c_str());
        }
        if (model_.whisperNote() != note_) {
            note_ = model_.whisperNote();
            if (note_) std::fprintf(stderr, "%s\n", utf8(*note_).c_str());
        }
        showDownload();
        if (model_.stage() != stage_) {
            stage_ = model_.stage();
            std::printf("stage: %s\n", stageName(stage_));
            if (stage_ == PracticeModel::Stage::grading) graded_ = true;
        }
        if (stage_ == PracticeModel::Stage::prompt && model_.index() != index_) {
            index_ = model_.index();
            std::printf("sentence: %s\n", utf8(model_.prompts().value(index_)).c_str());
        }
        std::fflush(stdout);
        if (graded_ && !model_.anyListenerPending()) {
            graded_ = false;
            // Its card would say so; it puts no text in the model's error.
            if (model_.whisperState().failed()) std::fprintf(stderr, "The Whisper listener failed on this take.\n");
            showTake();
            // Not from inside the model's own notification.
            QTimer::singleShot(0, &app_, [this] { accept(); });
        }
    }

    void showTake() {
        const std::optional<int64_t> score = model_.takeScore();
        QString words;
        if (const std::optional<Grading::Result> lowest = model_.lowestResult())
            for (const Grading::HeardWord& w : lowest->heard) words += (words.isEmpty() ? "" : " ") + w.text;
        std::printf("take: %s | %s\n", score ? std::to_string(*score).c_str() : "none", utf8(words).c_str());
    }

    void accept() {
        model_.next();
        if (model_.stage() != PracticeModel::Stage::idle) return;
        const auto& sessions = model_.sessions();
        if (sessions.size() > sessionsBefore_)
            std::printf("session: %lld\n", static_cast<long long>(sessions.back().score));
        else
            std::printf("session: none\n");
        std::fflush(stdout);
        app_.quit();
    }

    // A line on stderr at each further tenth of the Whisper model's download.
    void showDownload() {
        const std::optional<double> progress = model_.whisperProgress();
        const int tenth = progress ? static_cast<int>(*progress * 10) : -1;
        if (tenth == shownTenth_) return;
        shownTenth_ = tenth;
        if (progress) std::fprintf(stderr, "Whisper model: %d%%\n", tenth * 10);
    }

    PracticeModel& model_;
    QCoreApplication& app_;
    size_t sessionsBefore_ = 0;
    PracticeModel::Stage stage_ = PracticeModel::Stage::idle;
    qint64 index_ = -1;
    bool graded_ = false;  // the current take went to the listeners and its line is not printed yet
    std::optional<QString> error_;
    std::optional<QString> note_;
    int shownTenth_ = -1;
    std::optional<QString> failure_;
};

}  // namespace

int exercise(const std::vector<std::string>& args) {
    const auto options = parseOptions(args, {"sentence"});
    int argc = 1;
    char program[] = "vantorelle-practice";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    PracticeModel::Options modelOptions;
    if (const auto s = options.find("sentence"); s != options.end()) {
        const QString sentence = QString::fromUtf8(s->second.data(), static_cast<qsizetype>(s->second.size()));
        modelOptions.pickPrompts = [sentence](qsizetype count) { return QStringList(count, sentence); };
    }
    PracticeModel model(std::move(modelOptions));
    ExerciseRun run(model, app);
    QTimer::singleShot(0, &app, [&model] { model.start(); });
    app.exec();
    if (run.failure()) throw Failure(utf8(*run.failure()));
    return 0;
}

}  // namespace vantorelle::practice_tool
