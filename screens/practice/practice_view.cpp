/*
 * Turns the state of a practice model and a take player into the texts, colours and rows of a
 * screen, and passes its clicks back to them. appear() makes both and connects their changed
 * signals to refresh(), which updates the cards, the buttons and the weekly averages before it
 * emits changed() itself, so that whoever reads the getters then finds them all up to date. Until
 * appear() has run there is neither model nor player: the getters fall back to the intro and to
 * empty or default texts, and the actions do nothing.
 */
#include "screens/practice/practice_view.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "app/design/design_tokens.h"
#include "practice/practice_session.h"
#include "practice/upload_service.h"

namespace vantorelle {

namespace {

const QString kPreparingLabel = QStringLiteral("Converting\u2026");

using Stage = PracticeModel::Stage;

// The parts are made at first use and shared by the screens made afterwards. A view copies
// formatDate in its constructor but reads the model and playback factories only in appear(), so
// setParts() has to come before the constructor to affect all three.
PracticeScreenParts& parts() {
    static PracticeScreenParts made;
    return made;
}

constexpr int kRecentSessions = 6;

QString percent(int64_t value) {
    return QString::number(value) + u'%';
}

}  // namespace

// ---- PlaybackButton ----

void PlaybackButton::setLook(const Look& look) {
    // refresh() sets both looks at every change of the model or the player, so this check keeps an
    // unchanged button from signalling.
    if (look == look_) return;
    look_ = look;
    emit changed();
}

QString PlaybackButton::label() const {
    return look_.preparing ? kPreparingLabel : look_.title;
}

QStringList PlaybackButton::labels() const {
    return {look_.title, kPreparingLabel};
}

QString PlaybackButton::symbol() const {
    // Preparing goes before active, so a button that is both shows no symbol.
    if (look_.preparing) return {};
    return look_.active ? QStringLiteral("stop.fill") : QStringLiteral("play.fill");
}

QColor PlaybackButton::textColor() const {
    return look_.active ? DS::teal800() : DS::ink();
}

QColor PlaybackButton::fill() const {
    return look_.active ? DS::teal50() : QColor(Qt::transparent);
}

QColor PlaybackButton::outline() const {
    return look_.active ? DS::accent() : DS::grey300();
}

// ---- PracticeView ----

void PracticeView::setParts(PracticeScreenParts made) {
    parts() = std::move(made);
}

QString PracticeView::formatSessionDate(double date, const std::string& locale, const std::string& timeZone) {
    // An empty locale or zone leaves ICU's default in place. The zone can change the day: date 0
    // is midnight UTC on 2001-01-01, which in New York is still "Dec 31, 2000".
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, where));
    if (!format) return {};
    // The format takes ownership of the zone, so it is not deleted here.
    if (!timeZone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(timeZone.c_str()));
    icu::UnicodeString text;
    // ICU counts milliseconds from 1970: the offset moves the date to that epoch while it is still
    // in seconds, and the factor of 1000 scales the sum.
    format->format((date + kReferenceDateOffset) * 1000.0, text);
    // Both strings are UTF-16, so the units are copied as they are. The length must be passed
    // because ICU's buffer need not end in a null.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString PracticeView::scoreFigure(std::optional<int64_t> value) {
    return value ? percent(*value) : QStringLiteral("\u2014");
}

// The cards and buttons are children of this view and are deleted with it, so the raw pointers
// hold for its whole life, which lets their properties be CONSTANT. The closing refresh() gives
// the buttons their titles before any model exists.
PracticeView::PracticeView(QObject* parent)
    : QObject(parent),
      formatDate_(parts().formatDate ? parts().formatDate : [](double date) { return formatSessionDate(date); }),
      localCard_(new ListenerCard(
          QStringLiteral("The local model"),
          QStringLiteral("A speech recognizer built into Vantorelle. It runs entirely on this computer \u2014 your "
                         "recording never leaves the device."),
          this)),
      systemCard_(new ListenerCard(
          QStringLiteral("Sphinx ASR"),
          QStringLiteral("Sphinx speech recognition, the same technology behind dictation. It runs on this computer."),
          this)),
      rawButton_(new PlaybackButton(this)),
      convertedButton_(new PlaybackButton(this)) {
    refresh();
}

PracticeView::~PracticeView() {
    // The player goes first (what plays stops, a conversion is abandoned), then the model, which lets the
    // microphone go; neither reports to this view on its way out.
    if (playback_) disconnect(playback_.get(), nullptr, this, nullptr);
    // With `this` as receiver and no signal or slot named, every connection from the sender to
    // this view goes, the lambdas included, since they were connected with `this` as their
    // context.
    if (model_) disconnect(model_.get(), nullptr, this, nullptr);
    playback_.reset();
    model_.reset();
}

void PracticeView::appear() {
    // Makes a second call harmless: a take or a grading under way is not replaced by a new model.
    if (model_) return;
    model_ = parts().model ? parts().model() : std::make_unique<PracticeModel>();
    playback_ = parts().playback ? parts().playback() : std::make_unique<TakePlayback>();
    connect(model_.get(), &PracticeModel::changed, this, &PracticeView::refresh);
    // engine_ is looked up when a line arrives, not when connecting, so a later setEngine() takes
    // effect at once; lines that come with no engine set are dropped.
    connect(model_.get(), &PracticeModel::logMessage, this, [this](const QString& line) {
        if (engine_) engine_->appendLog(line);
    });
    connect(playback_.get(), &TakePlayback::changed, this, &PracticeView::refresh);
    connect(playback_.get(), &TakePlayback::voiceFellBack, this, [this](const QString& wanted, const QString& used) {
        if (engine_) engine_->adoptFallbackVoice(wanted, used);
    });
    // Whatever the model holds from the start, such as its sessions, was there before the
    // connections and needs this first refresh to show.
    refresh();
}

// Nothing the screen shows comes from the engine: it is read when converted playback is asked for. So the engine's
// frequent changes (its level and poll while live) redraw nothing here.
void PracticeView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    engine_ = engine;
    emit engineChanged();
}

void PracticeView::refresh() {
    const QString listening = QStringLiteral("Listening\u2026");
    if (model_) {
        // The local card's pending label is the model's Whisper note when there is one, and
        // "Listening…" otherwise; the system card has only the latter.
        localCard_->setState(model_->whisperState(), model_->whisperNote().value_or(listening));
        systemCard_->setState(model_->sphinxState(), listening);
        // One reading of the clock for the whole chart and both figures.
        const double now = model_->now();
        // Index 0 asks for 7 weeks back and index 7 for 0, the current week, so the array runs
        // from oldest to newest and front() and back() are the two figures beside the chart.
        for (int i = 0; i < 8; ++i) weekly_[static_cast<size_t>(i)] = model_->weekAverage(7 - i, now);
    }
    // Without a player neither version counts as playing.
    const auto plays = [&](TakePlayback::Mode mode) { return playback_ && playback_->playing() == mode; };
    rawButton_->setLook({QStringLiteral("As you recorded it"), false, plays(TakePlayback::Mode::raw)});
    convertedButton_->setLook({QStringLiteral("Converted by Vantorelle"), playback_ && playback_->preparing(),
                               plays(TakePlayback::Mode::converted)});
    emit changed();
}

// ---- the stage ----

bool PracticeView::showsIntro() const {
    // A missing model counts as idle, so the intro shows before appear() has run.
    return !model_ || model_->stage() == Stage::idle;
}

bool PracticeView::showsRecording() const {
    return model_ && (model_->stage() == Stage::prompt || model_->stage() == Stage::listening);
}

bool PracticeView::listening() const {
    return model_ && model_->stage() == Stage::listening;
}

bool PracticeView::showsGrading() const {
    return model_ && model_->stage() == Stage::grading;
}

bool PracticeView::showsResult() const {
    // The stage alone is not enough: the tip comes from lowestResult() and the figure from
    // takeScore(), so both must have a value before the result shows.
    return model_ && model_->stage() == Stage::result && model_->lowestResult() && model_->takeScore();
}

// ---- the exercise column ----

QString PracticeView::kicker() const {
    return QStringLiteral("Practice");
}

QString PracticeView::introTitle() const {
    return QStringLiteral("Guided exercises");
}

QString PracticeView::introText() const {
    return QStringLiteral(
        "Read sentences aloud with your electrolarynx. Vantorelle scores how clearly a computer \u2014 and so a "
        "stranger \u2014 would understand you, and shows you which words got lost.");
}

QString PracticeView::contributeText() const {
    return QStringLiteral(
        "Practice is also how we learn. Takes you accept are sent to Quorvan Durezu with the sentence and its score, "
        "to help make the models better at electrolarynx speech \u2014 there is very little of it recorded anywhere, "
        "so each one genuinely counts. Real calls are never included, and you can switch this off in Account.");
}

bool PracticeView::showsContribute() {
    return UploadService::canSend();
}

QString PracticeView::beginLabel() const {
    return QStringLiteral("Begin exercise");
}

QString PracticeView::sentenceKicker() const {
    if (!model_) return {};
    // The model's index starts at 0: index 1 among three prompts gives "Sentence 2 of 3".
    return QStringLiteral("Sentence %1 of %2").arg(model_->index() + 1).arg(model_->prompts().size());
}

QString PracticeView::endLabel() const {
    return QStringLiteral("End");
}

QString PracticeView::sentence() const {
    // showsIntro() must be tested first, because it is also true without a model and so guards the
    // calls after it. The range check covers an index that points at no prompt.
    if (showsIntro() || model_->index() < 0 || model_->index() >= model_->prompts().size()) return {};
    return u'\u201c' + model_->prompts()[model_->index()] + u'\u201d';
}

QString PracticeView::micSymbol() const {
    return listening() ? QStringLiteral("stop.fill") : QStringLiteral("mic");
}

QColor PracticeView::micFill() const {
    return listening() ? DS::teal50() : QColor(Qt::transparent);
}

QString PracticeView::hint() const {
    return listening() ? QStringLiteral("Reading\u2026 pause when you finish and it scores itself.")
                       : QStringLiteral("Just read the sentence aloud \u2014 it starts and stops by itself.");
}

QString PracticeView::gradingText() const {
    return QStringLiteral("Scoring what the listeners heard\u2026");
}

QString PracticeView::gradingNote() const {
    return model_ ? model_->whisperNote().value_or(QString()) : QString();
}

QString PracticeView::errorText() const {
    return model_ ? model_->error().value_or(QString()) : QString();
}

// ---- the result ----

QString PracticeView::scoreText() const {
    const std::optional<int64_t> score = model_ ? model_->takeScore() : std::nullopt;
    // No score gives an empty text here, unlike scoreFigure(), which gives a dash.
    return score ? percent(*score) : QString();
}

QString PracticeView::intelligibleLabel() const {
    return QStringLiteral("Intelligible");
}

QString PracticeView::summary() const {
    if (!model_) return {};
    // Pending is tested first: with one listener finished and one still at work there is also just
    // one result, and the last line would claim that only one scored the take.
    if (model_->anyListenerPending())
        return QStringLiteral("First listener's score \u2014 second still listening\u2026");
    if (model_->finishedResults().size() == 2) return QStringLiteral("Average of two listeners");
    return QStringLiteral("One listener scored this take");
}

QString PracticeView::heardKicker() const {
    return QStringLiteral("What the listeners heard");
}

QString PracticeView::tip() const {
    const std::optional<Grading::Result> lowest = model_ ? model_->lowestResult() : std::nullopt;
    return lowest ? lowest->tip : QString();
}

QString PracticeView::hearKicker() const {
    return QStringLiteral("Hear this take");
}

QString PracticeView::playbackError() const {
    return playback_ ? playback_->error().value_or(QString()) : QString();
}

QString PracticeView::tryAgainLabel() const {
    return QStringLiteral("Try again");
}

QString PracticeView::nextLabel() const {
    return model_ && model_->isLastPrompt() ? QStringLiteral("Finish") : QStringLiteral("Next sentence");
}

// ---- the progress column ----

QString PracticeView::progressKicker() const {
    return QStringLiteral("Progress \u2014 last eight weeks");
}

QString PracticeView::thisWeekLabel() const {
    return QStringLiteral("This week");
}

QString PracticeView::thisWeekText() const {
    return scoreFigure(weekly_.back());
}

QString PracticeView::eightWeeksAgoLabel() const {
    return QStringLiteral("Eight weeks ago");
}

QString PracticeView::eightWeeksAgoText() const {
    return scoreFigure(weekly_.front());
}

QString PracticeView::sessionsLabel() const {
    return QStringLiteral("Sessions");
}

QString PracticeView::sessionsText() const {
    return QString::number(model_ ? model_->sessions().size() : 0);
}

QString PracticeView::recentKicker() const {
    return QStringLiteral("Recent sessions");
}

QString PracticeView::noSessionsText() const {
    return QStringLiteral("Finish an exercise and it appears here.");
}

QVariantList PracticeView::sessionRows() const {
    QVariantList rows;
    if (!model_) return rows;
    const std::vector<PracticeSession>& sessions = model_->sessions();
    // Walks from the end of the model's list and stops at six rows: of eight sessions, those at
    // index 7 down to 2 are listed.
    for (auto it = sessions.rbegin(); it != sessions.rend() && rows.size() < kRecentSessions; ++it) {
        rows.append(QVariantMap{{QStringLiteral("id"), it->id.toString(QUuid::WithoutBraces)},
                                {QStringLiteral("date"), formatDate_(it->date)},
                                {QStringLiteral("score"), percent(it->score)}});
    }
    return rows;
}

QVariantList PracticeView::weeklyForScreens() const {
    QVariantList list;
    // A week without an average becomes an invalid QVariant instead of being left out, so the list
    // keeps eight entries and a position still tells the week. The cast picks a type QVariant has
    // a constructor for, whichever integer int64_t is on the platform.
    for (const auto& v : weekly_) list.append(v ? QVariant(static_cast<qlonglong>(*v)) : QVariant());
    return list;
}

// ---- the actions ----

void PracticeView::begin() {
    if (model_) model_->start();
}

void PracticeView::end() {
    // Playback stops before the model moves on, here as in tryAgain() and advance(), so the old
    // take is not heard over the next stage.
    stopPlayback();
    if (model_) model_->endEarly();
}

void PracticeView::micTapped() {
    if (!model_) return;
    // One button has two meanings, told apart by the stage. Without the return, the tap that ends
    // a take would go on to manualStart().
    if (model_->stage() == Stage::listening) {
        model_->stopAndGrade();
        return;
    }
    model_->manualStart();
}

void PracticeView::stopPlayback() {
    if (playback_) playback_->stop();
}

void PracticeView::playRaw() {
    if (!model_ || !playback_) return;
    // Only the same version toggles to a stop. While the converted one plays, the click goes on to
    // play() and asks for the raw one.
    if (playback_->playing() == TakePlayback::Mode::raw) {
        stopPlayback();
        return;
    }
    playback_->play(model_->takeURL(), TakePlayback::Mode::raw);
}

void PracticeView::playConverted() {
    if (!model_ || !playback_) return;
    if (playback_->playing() == TakePlayback::Mode::converted) {
        stopPlayback();
        return;
    }
    // Without an engine the conversion is asked for with this voice, not as freevc and with no
    // fallback voices. The name is read once, so the conversion and the fallback list are for the
    // same voice. If the player falls back to another, voiceFellBack tells the engine.
    const QString voice = engine_ ? engine_->voice() : QStringLiteral("mavik");
    const bool freeVC = engine_ && engine_->kindRaw() == QStringLiteral("freevc");
    playback_->playConverted(model_->takeURL(), voice, freeVC,
                             engine_ ? engine_->fallbackVoices(voice) : QStringList());
}

void PracticeView::tryAgain() {
    if (!model_) return;
    stopPlayback();
    model_->tryAgain();
}

void PracticeView::advance() {
    if (!model_) return;
    stopPlayback();
    model_->next();
}

}  // namespace vantorelle
