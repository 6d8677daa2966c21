#include "practice/practice_model.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <system_error>

#include "platform/base/main_queue.h"
#include "platform/base/settings.h"
#include "platform/base/temporary_folder.h"
#include "practice/practice_pool.h"
#include "practice/practice_prompts.h"
#include "practice/practice_uploader.h"
#include "practice/upload_service.h"

namespace vantorelle {

namespace {

constexpr char kTakeName[] = "practice.wav";
constexpr qsizetype kSentences = 3;
// The one file of the Whisper model whose size counts: the other two are a few kilobytes.
constexpr char kWeightsFile[] = "model.safetensors";

// The take's size as the file system gives it; 0 when there is no regular file to measure.
std::uintmax_t takeBytes(const std::filesystem::path& take) {
    std::error_code error;
    if (take.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(take, error))) return 0;
    const std::uintmax_t size = std::filesystem::file_size(take, error);
    return error ? 0 : size;
}

}  // namespace

PracticeModel::PracticeModel(Options options, QObject* parent)
    : QObject(parent),
      pickPrompts_(options.pickPrompts ? std::move(options.pickPrompts)
                                       : [](qsizetype count) { return PracticePrompts::pick(count); }),
      startRecorder_(options.startRecorder ? std::move(options.startRecorder) : &startTakeRecorder),
      clock_(options.clock ? std::move(options.clock) : &Clock::now),
      wallClock_(options.wallClock ? std::move(options.wallClock) : &referenceDateNow),
      calendar_(options.calendar ? std::move(options.calendar) : &WeekCalendar::current),
      runInBackground_(options.runInBackground ? std::move(options.runInBackground) : [](std::function<void()> job) {
          practicePool().start(std::move(job));
      }) {
    prompts_ = pickPrompts_(kSentences);
    sphinx_ = options.systemListener ? std::move(options.systemListener) : makeSystemListener();
    auto onProgress =
        mainQueueCallback(this, [](PracticeModel* self, const WhisperDownloadProgress& p) { self->noteDownload(p); });
    whisper_ = options.whisperListener ? options.whisperListener(onProgress) : makeWhisperListener(onProgress);

    meterTimer_.setInterval(meterInterval);
    // The timer lives and dies with the model; its ticks still hold it only weakly.
    connect(&meterTimer_, &QTimer::timeout, this, [weak = QPointer<PracticeModel>(this)] {
        if (PracticeModel* self = weak.data()) self->meterTick();
    });
}

PracticeModel::~PracticeModel() {
    stopRecorder();
}

// ---- the exercise --------------------------------------------------------------------------------------------------

void PracticeModel::start() {
    prompts_ = pickPrompts_(kSentences);
    index_ = 0;
    scores_.clear();
    resetListeners();
    setError(std::nullopt);
    setStage(Stage::prompt);
    startRecording();
    warmWhisper();
    emit changed();
}

void PracticeModel::resetListeners() {
    gradingID_ = QUuid::createUuid();
    whisperState_ = {};
    sphinxState_ = {};
    emit changed();
}

void PracticeModel::startRecording() {
    stopRecorder();
    std::filesystem::path take;
    try {
        take = privateTemporaryFolder() / kTakeName;
        // Gone before anything else: should the recorder not start, no earlier take is left to be graded, uploaded
        // or played under this sentence.
        std::error_code ignored;
        std::filesystem::remove(take, ignored);
        recorder_ = startRecorder_(take);
    } catch (const std::exception& e) {
        setError(QStringLiteral("Could not start recording: ") + QString::fromStdString(e.what()));
        return;
    }
    speechStarted_ = false;
    speechBegan_.reset();
    silenceBegan_.reset();
    armedAt_ = clock_();
    meterTimer_.start();
}

void PracticeModel::stopRecorder() {
    meterTimer_.stop();
    if (!recorder_) return;
    recorder_->stop();
    recorder_.reset();
}

void PracticeModel::stopAndGrade() {
    stopRecorder();
    const std::filesystem::path take = takeURL();
    const std::uintmax_t size = takeBytes(take);
    if (size <= emptyTakeBytes) {
        setError(QStringLiteral("The recording was empty (%1 bytes) \u2014 is the microphone available?").arg(size));
        setStage(Stage::prompt);
        startRecording();
        return;
    }
    setStage(Stage::grading);
    whisperState_ = {};
    sphinxState_ = {};
    const QString prompt = index_ >= 0 && index_ < prompts_.size() ? prompts_[index_] : QString();
    gradingID_ = QUuid::createUuid();
    runSphinxListener(take, prompt, gradingID_);
    runWhisperListener(take, prompt, gradingID_);
    emit changed();
}

void PracticeModel::next() {
    if (const std::optional<int64_t> score = takeScore()) {
        scores_.push_back(*score);
        submitTake(takeURL());
    }
    resetListeners();
    if (isLastPrompt()) {
        // A take armed again after both listeners failed must not keep the microphone once the exercise is over.
        stopRecorder();
        finishSession();
        setStage(Stage::idle);
        index_ = 0;
    } else {
        ++index_;
        setStage(Stage::prompt);
        startRecording();
    }
    emit changed();
}

void PracticeModel::endEarly() {
    stopRecorder();
    if (const std::optional<int64_t> score = takeScore()) scores_.push_back(*score);
    finishSession();
    resetListeners();
    setStage(Stage::idle);
    index_ = 0;
    emit changed();
}

void PracticeModel::manualStart() {
    setError(std::nullopt);
    if (!recorder_) {
        startRecording();
        // Nothing records: the take must not look as if it were under way, or the next tap would grade nothing.
        if (!recorder_) return;
    }
    setSpeechStarted(true);
    setStage(Stage::listening);
}

void PracticeModel::tryAgain() {
    resetListeners();
    setError(std::nullopt);
    setStage(Stage::prompt);
    startRecording();
}

void PracticeModel::setStage(Stage stage) {
    if (stage_ == stage) return;
    stage_ = stage;
    emit changed();
}

void PracticeModel::setError(const std::optional<QString>& error) {
    if (error_ == error) return;
    error_ = error;
    emit changed();
}

void PracticeModel::setSpeechStarted(bool started) {
    if (started && !speechStarted_) speechBegan_ = clock_();
    if (!started) speechBegan_.reset();
    speechStarted_ = started;
}

void PracticeModel::setWhisperNote(const std::optional<QString>& note) {
    if (whisperNote_ == note) return;
    whisperNote_ = note;
    emit changed();
}

void PracticeModel::setWhisperProgress(const std::optional<double>& progress) {
    if (whisperProgress_ == progress) return;
    whisperProgress_ = progress;
    emit changed();
}

void PracticeModel::appendError(const QString& line) {
    setError(error_ ? *error_ + u'\n' + line : line);
}

// Every comparison is strict: a level of exactly startDB starts nothing, one of exactly stopDB is no silence, and
// silence of exactly endSilence does not end the take.
void PracticeModel::meterTick() {
    if (!recorder_) return;
    if (stage_ != Stage::prompt && stage_ != Stage::listening) return;
    recorder_->updateMeters();
    const float level = recorder_->averagePower(0);
    const Clock::time_point now = clock_();
    if (!speechStarted_) {
        // Before speech no time limit applies: a take nobody speaks into is never ended by the meter.
        if (level > startDB) {
            speechStarted_ = true;
            speechBegan_ = now;
            setStage(Stage::listening);
        }
        return;
    }
    if (level < stopDB) {
        if (!silenceBegan_) {
            silenceBegan_ = now;
        } else if (now - *silenceBegan_ > endSilence) {
            stopAndGrade();
            return;
        }
    } else {
        silenceBegan_.reset();  // also for a level that is not a number
    }
    // Counted from the start of speech, not from arming: a user who starts reading late must not have the sentence
    // cut after its first word (and the next take start in the middle of it).
    const std::optional<Clock::time_point> from = speechBegan_ ? speechBegan_ : armedAt_;
    if (from && now - *from > maxTake) stopAndGrade();
}

std::filesystem::path PracticeModel::takeURL() const {
    try {
        return privateTemporaryFolder() / kTakeName;
    } catch (const std::exception&) {
        return {};
    }
}

// ---- the listeners -------------------------------------------------------------------------------------------------

void PracticeModel::warmWhisper() {
    // Its success or failure is not needed: a failed load is tried again by the next grading. Only the download's
    // progress, shown while it ran, is over either way.
    runInBackground_([whisper = whisper_, weak = QPointer<PracticeModel>(this)] {
        std::exception_ptr failure;
        try {
            whisper->load();
        } catch (...) {
            failure = std::current_exception();
        }
        runOnMain(weak, [failure](PracticeModel* self) {
            self->setWhisperProgress(std::nullopt);
            if (failure) self->noteWhisperFailure(failure);
        });
    });
}

void PracticeModel::listen(std::shared_ptr<PracticeListener> listener, const std::filesystem::path& take,
                           const QString& prompt, std::function<void(PracticeModel*, const Outcome&)> apply) {
    runInBackground_(
        [listener = std::move(listener), take, prompt, apply = std::move(apply), weak = QPointer<PracticeModel>(this)] {
            Outcome outcome;
            try {
                outcome.result = listener->grade(take, prompt);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            runOnMain(weak, [apply, outcome](PracticeModel* self) { apply(self, outcome); });
        });
}

void PracticeModel::runSphinxListener(const std::filesystem::path& take, const QString& prompt,
                                      const QUuid& gradingID) {
    listen(sphinx_, take, prompt,
           [gradingID](PracticeModel* self, const Outcome& o) { self->applySphinxOutcome(gradingID, o); });
}

void PracticeModel::runWhisperListener(const std::filesystem::path& take, const QString& prompt,
                                       const QUuid& gradingID) {
    if (!whisper_->isLoaded()) setWhisperNote(kWhisperNote);
    listen(whisper_, take, prompt,
           [gradingID](PracticeModel* self, const Outcome& o) { self->applyWhisperOutcome(gradingID, o); });
}

void PracticeModel::applySphinxOutcome(const QUuid& gradingID, const Outcome& outcome) {
    if (gradingID != gradingID_) return;  // the take was superseded
    if (outcome.result) {
        sphinxState_ = {ListenerState::Kind::done, outcome.result};
    } else {
        sphinxState_ = {ListenerState::Kind::failed};
        const ErrorParts e = errorParts(outcome.error);
        appendError(QStringLiteral("Sphinx listener failed: [") + e.domain + u' ' + QString::number(e.code) +
                    QStringLiteral("] ") + e.description);
    }
    listenerFinished();
    emit changed();
}

void PracticeModel::applyWhisperOutcome(const QUuid& gradingID, const Outcome& outcome) {
    setWhisperProgress(std::nullopt);
    if (outcome.error) noteWhisperFailure(outcome.error);
    if (gradingID != gradingID_) return;  // superseded; its note stays until a current outcome clears it
    setWhisperNote(std::nullopt);
    whisperState_ = outcome.result ? ListenerState{ListenerState::Kind::done, outcome.result}
                                   : ListenerState{ListenerState::Kind::failed};
    listenerFinished();
    emit changed();
}

void PracticeModel::noteWhisperFailure(const std::exception_ptr& error) {
    const ErrorParts e = errorParts(error);
    QString reason = e.description;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& s) {
        reason = QString::fromStdString(s.what());  // names what was missing, not only the system's word for it
    } catch (...) {
    }
    if (!loggedWhisperFailures_.insert({e.domain, e.code}).second) return;
    emit logMessage(QStringLiteral("Whisper listener failed: [") + e.domain + u' ' + QString::number(e.code) +
                    QStringLiteral("] ") + reason + u'\n');
}

void PracticeModel::noteDownload(const WhisperDownloadProgress& progress) {
    // A report that comes in after the model was loaded belongs to a download that is over.
    if (whisper_->isLoaded()) return;
    if (progress.file != kWeightsFile) {
        setWhisperProgress(0.0);
    } else if (progress.total > 0) {
        setWhisperProgress(static_cast<double>(std::min(progress.received, progress.total)) /
                           static_cast<double>(progress.total));
    } else {
        setWhisperProgress(std::nullopt);  // a length nobody announced gives no fraction
    }
}

void PracticeModel::listenerFinished() {
    if (stage_ != Stage::grading) return;
    const bool anyDone = whisperState_.done() || sphinxState_.done();
    if (!anyDone && anyListenerPending()) return;
    if (anyDone) {
        setStage(Stage::result);
        return;
    }
    // Both failed: the same sentence again.
    setStage(Stage::prompt);
    startRecording();
}

std::vector<Grading::Result> PracticeModel::finishedResults() const {
    std::vector<Grading::Result> results;
    for (const ListenerState* s : {&whisperState_, &sphinxState_})
        if (s->done() && s->result) results.push_back(*s->result);
    return results;
}

std::optional<Grading::Result> PracticeModel::lowestResult() const {
    std::optional<Grading::Result> lowest;
    for (Grading::Result& r : finishedResults())
        if (!lowest || r.score < lowest->score) lowest = std::move(r);
    return lowest;
}

std::optional<int64_t> PracticeModel::takeScore() const {
    std::vector<int64_t> scores;
    for (const Grading::Result& r : finishedResults()) scores.push_back(r.score);
    return integerMean(scores);
}

// ---- contributions -------------------------------------------------------------------------------------------------

bool PracticeModel::contributeRecordings() const {
    // Read at each use, so a change on the Account screen counts at the next take. A build that cannot send keeps
    // nothing: a take queued there would wait, unseen, for ever.
    return UploadService::canSend() && Settings().contributeRecordings();
}

void PracticeModel::submitTake(const std::filesystem::path& take) {
    if (!contributeRecordings()) return;
    std::error_code error;
    if (take.empty() || !std::filesystem::exists(std::filesystem::symlink_status(take, error))) return;
    const std::optional<int64_t> score = takeScore();
    const PracticeTakeMeta meta{
        .prompt = index_ >= 0 && index_ < prompts_.size() ? prompts_[index_] : QString(),
        .score = score ? std::optional<int>(static_cast<int>(*score)) : std::nullopt,
        .recordedAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((wallClock_() + kReferenceDateOffset) * 1000),
                                                     QTimeZone::utc()),
    };
    // Copied into the queue now, before the next take records over the file; the upload goes on by itself.
    PracticeUploader::enqueue(take, meta);
    PracticeUploader::shared().flush();
}

// ---- the history ---------------------------------------------------------------------------------------------------

void PracticeModel::finishSession() {
    const std::optional<int64_t> mean = integerMean(scores_);
    if (!mean) return;
    history_.append({QUuid::createUuid(), wallClock_(), *mean});
    scores_.clear();
    emit changed();
}

std::optional<int64_t> PracticeModel::weekAverage(int weeksAgo, double now) const {
    return history_.weekAverage(weeksAgo, calendar_(), now);
}

std::optional<int64_t> PracticeModel::thisWeekAverage() const {
    return history_.weeklyAverages(calendar_(), wallClock_()).back();
}

std::optional<int64_t> PracticeModel::eightWeeksAgoAverage() const {
    return history_.weeklyAverages(calendar_(), wallClock_()).front();
}

QVariant PracticeModel::whisperNoteForScreens() const {
    return whisperNote_ ? QVariant(*whisperNote_) : QVariant();
}

QVariant PracticeModel::whisperProgressForScreens() const {
    return whisperProgress_ ? QVariant(*whisperProgress_) : QVariant();
}

QVariant PracticeModel::errorForScreens() const {
    return error_ ? QVariant(*error_) : QVariant();
}

}  // namespace vantorelle
