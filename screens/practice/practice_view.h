#pragma once

// The Practice screen's controller. It owns the screen's practice model and take player (made when the screen is
// first shown, gone with it), reads the engine's voice and engine kind for converted playback, composes every text
// of the screen from them, and runs each control's action. QML lays it out:
//
//     PracticeView { id: view; engine: Environment.engine }
//     DSText { visible: view.showsIntro; text: view.introTitle }  ...  onClicked: view.begin()
//
// Everything here runs on the main thread; it recomputes what it shows whenever the model or the player changes, and
// says so with `changed`; the engine's voice and kind are read at the click that converts. Leaving the screen lets the
// microphone go and abandons a conversion, whose take then never plays.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine_controller.h"
#include "practice/practice_model.h"
#include "practice/take_playback.h"
#include "screens/practice/listener_card.h"

namespace vantorelle {

// One of the two playback buttons as it shows now: while preparing a spinner and "Converting…", otherwise a play or
// stop symbol and the title; teal on a teal wash with an accent outline while its version plays.
class PlaybackButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the Practice screen makes its playback buttons")
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QStringList labels READ labels NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QColor textColor READ textColor NOTIFY changed)
    Q_PROPERTY(QColor fill READ fill NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)

public:
    struct Look {
        QString title;
        bool preparing = false;
        bool active = false;
        friend bool operator==(const Look&, const Look&) = default;
    };

    explicit PlaybackButton(QObject* parent = nullptr) : QObject(parent) {}

    void setLook(const Look& look);
    const Look& look() const { return look_; }

    QString label() const;
    // The two labels the button may show, its title and the one while preparing: the button is as wide as the wider,
    // so that neither it nor the buttons after it move when a conversion ends.
    QStringList labels() const;
    // "stop.fill" while active, "play.fill" otherwise; none while preparing (the spinner shows).
    QString symbol() const;
    bool preparing() const { return look_.preparing; }
    bool active() const { return look_.active; }
    // A conversion under way takes no second click.
    bool enabled() const { return !look_.preparing; }
    QColor textColor() const;
    QColor fill() const;
    QColor outline() const;

signals:
    void changed();

private:
    Look look_;
};

// What the screen is made with; an empty member takes the real one. Tests bring models on fake listeners and
// recorders, players of their own and dates in a fixed locale.
struct PracticeScreenParts {
    std::function<std::unique_ptr<PracticeModel>()> model{};
    std::function<std::unique_ptr<TakePlayback>()> playback{};
    std::function<QString(double date)> formatDate{};
};

class PracticeView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    // The stage as the left column shows it.
    Q_PROPERTY(bool showsIntro READ showsIntro NOTIFY changed)
    Q_PROPERTY(bool showsRecording READ showsRecording NOTIFY changed)
    Q_PROPERTY(bool listening READ listening NOTIFY changed)
    Q_PROPERTY(bool showsGrading READ showsGrading NOTIFY changed)
    Q_PROPERTY(bool showsResult READ showsResult NOTIFY changed)
    // The exercise column.
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString introTitle READ introTitle CONSTANT)
    Q_PROPERTY(QString introText READ introText CONSTANT)
    Q_PROPERTY(QString contributeText READ contributeText CONSTANT)
    Q_PROPERTY(bool showsContribute READ showsContribute CONSTANT)
    Q_PROPERTY(QString beginLabel READ beginLabel CONSTANT)
    Q_PROPERTY(QString sentenceKicker READ sentenceKicker NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel CONSTANT)
    Q_PROPERTY(QString sentence READ sentence NOTIFY changed)
    Q_PROPERTY(QString micSymbol READ micSymbol NOTIFY changed)
    Q_PROPERTY(QColor micFill READ micFill NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString gradingText READ gradingText CONSTANT)
    Q_PROPERTY(QString gradingNote READ gradingNote NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The result.
    Q_PROPERTY(QString scoreText READ scoreText NOTIFY changed)
    Q_PROPERTY(QString intelligibleLabel READ intelligibleLabel CONSTANT)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(QString heardKicker READ heardKicker CONSTANT)
    Q_PROPERTY(vantorelle::ListenerCard* localCard READ localCard CONSTANT)
    Q_PROPERTY(vantorelle::ListenerCard* systemCard READ systemCard CONSTANT)
    Q_PROPERTY(QString tip READ tip NOTIFY changed)
    Q_PROPERTY(QString hearKicker READ hearKicker CONSTANT)
    Q_PROPERTY(vantorelle::PlaybackButton* rawButton READ rawButton CONSTANT)
    Q_PROPERTY(vantorelle::PlaybackButton* convertedButton READ convertedButton CONSTANT)
    Q_PROPERTY(QString playbackError READ playbackError NOTIFY changed)
    Q_PROPERTY(QString tryAgainLabel READ tryAgainLabel CONSTANT)
    Q_PROPERTY(QString nextLabel READ nextLabel NOTIFY changed)
    // The progress column.
    Q_PROPERTY(QString progressKicker READ progressKicker CONSTANT)
    Q_PROPERTY(QVariantList weekly READ weeklyForScreens NOTIFY changed)
    Q_PROPERTY(QString thisWeekLabel READ thisWeekLabel CONSTANT)
    Q_PROPERTY(QString thisWeekText READ thisWeekText NOTIFY changed)
    Q_PROPERTY(QString eightWeeksAgoLabel READ eightWeeksAgoLabel CONSTANT)
    Q_PROPERTY(QString eightWeeksAgoText READ eightWeeksAgoText NOTIFY changed)
    Q_PROPERTY(QString sessionsLabel READ sessionsLabel CONSTANT)
    Q_PROPERTY(QString sessionsText READ sessionsText NOTIFY changed)
    Q_PROPERTY(QString recentKicker READ recentKicker CONSTANT)
    Q_PROPERTY(QString noSessionsText READ noSessionsText CONSTANT)
    Q_PROPERTY(QVariantList sessionRows READ sessionRows NOTIFY changed)

public:
    using Weekly = std::array<std::optional<int64_t>, 8>;

    // For tests: what screens made from now on are made with (empty members: the real ones).
    static void setParts(PracticeScreenParts parts);

    // A date of the history (seconds since 2001-01-01 UTC) in ICU's medium date style, without the time: "Mar 14,
    // 2025" in en_US. An empty locale or zone is the user's.
    static QString formatSessionDate(double date, const std::string& locale = {}, const std::string& timeZone = {});
    // A figure: the value and "%", or "—" for none.
    static QString scoreFigure(std::optional<int64_t> value);

    explicit PracticeView(QObject* parent = nullptr);
    ~PracticeView() override;

    void classBegin() override {}
    // The screen is shown: its model and player are made now.
    void componentComplete() override { appear(); }
    // Makes the model and the player, once.
    void appear();

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    // None until the screen has been shown.
    PracticeModel* model() const { return model_.get(); }
    TakePlayback* playback() const { return playback_.get(); }

    bool showsIntro() const;
    bool showsRecording() const;
    bool listening() const;
    bool showsGrading() const;
    bool showsResult() const;

    QString kicker() const;
    QString introTitle() const;
    QString introText() const;
    QString contributeText() const;
    // The line about sending takes shows only where this build can send them.
    static bool showsContribute();
    QString beginLabel() const;
    // "Sentence 2 of 3" (the kicker shows it in capitals).
    QString sentenceKicker() const;
    QString endLabel() const;
    // The sentence between curly quotes.
    QString sentence() const;
    QString micSymbol() const;
    QColor micFill() const;
    QString hint() const;
    QString gradingText() const;
    // The model's Whisper note, or empty.
    QString gradingNote() const;
    // The model's error, every line of it, or empty.
    QString errorText() const;

    QString scoreText() const;
    QString intelligibleLabel() const;
    QString summary() const;
    QString heardKicker() const;
    ListenerCard* localCard() const { return localCard_; }
    ListenerCard* systemCard() const { return systemCard_; }
    QString tip() const;
    QString hearKicker() const;
    PlaybackButton* rawButton() const { return rawButton_; }
    PlaybackButton* convertedButton() const { return convertedButton_; }
    QString playbackError() const;
    QString tryAgainLabel() const;
    // "Finish" on the last sentence, else "Next sentence".
    QString nextLabel() const;

    QString progressKicker() const;
    // The eight weekly averages, 7 weeks back to this week, from one reading of the clock at the last change.
    const Weekly& weekly() const { return weekly_; }
    QString thisWeekLabel() const;
    QString thisWeekText() const;
    QString eightWeeksAgoLabel() const;
    QString eightWeeksAgoText() const;
    QString sessionsLabel() const;
    QString sessionsText() const;
    QString recentKicker() const;
    QString noSessionsText() const;
    // The six newest sessions (all, when fewer), newest first: {"id", "date", "score"}.
    QVariantList sessionRows() const;

    // "Begin exercise".
    Q_INVOKABLE void begin();
    // "End".
    Q_INVOKABLE void end();
    // The microphone: ends the take while listening; otherwise starts it at once (armed first when none is). When no
    // take can be armed the stage stays and the recording error shows.
    Q_INVOKABLE void micTapped();
    // "As you recorded it": stops the raw take while it plays, else plays it.
    Q_INVOKABLE void playRaw();
    // "Converted by Vantorelle": stops the converted take while it plays, else converts the take with the engine's
    // voice and kind as they are set now and plays it.
    Q_INVOKABLE void playConverted();
    // "Try again": stops playback; the same sentence, a new take.
    Q_INVOKABLE void tryAgain();
    // "Next sentence" or "Finish": stops playback; the take is accepted.
    Q_INVOKABLE void advance();

signals:
    void engineChanged();
    void changed();

private:
    QVariantList weeklyForScreens() const;
    void refresh();
    void stopPlayback();

    QPointer<EngineController> engine_;
    std::function<QString(double)> formatDate_;
    std::unique_ptr<PracticeModel> model_;
    std::unique_ptr<TakePlayback> playback_;
    ListenerCard* localCard_;
    ListenerCard* systemCard_;
    PlaybackButton* rawButton_;
    PlaybackButton* convertedButton_;
    Weekly weekly_{};
};

}  // namespace vantorelle
