#pragma once

// One listener's card on the Practice screen's result: its name, an info button that opens a short explanation, and
// by the listener's state a spinner with its pending label, "Not available for this take", or the score and the words
// it heard (HeardWords lays those out). The card keeps whether its explanation is open for as long as it is shown;
// the screen gives it each new state.
//
//     ListenerCardView { card: view.localCard }      // card.showInfo, card.toggleInfo(), card.scoreText ...

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <vector>

#include "practice/practice_model.h"

namespace vantorelle {

class ListenerCard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the Practice screen makes its cards")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString info READ info CONSTANT)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString pendingLabel READ pendingLabel NOTIFY changed)
    Q_PROPERTY(QString failedText READ failedText CONSTANT)
    Q_PROPERTY(QString scoreText READ scoreText NOTIFY changed)
    Q_PROPERTY(bool showInfo READ showInfo NOTIFY showInfoChanged)
    Q_PROPERTY(QColor infoColor READ infoColor NOTIFY showInfoChanged)

public:
    using State = PracticeModel::ListenerState;

    // One heard word as it is set: its text with the blank after it (none after the last), its colour, and whether
    // it is underlined (dotted, in its colour).
    struct Run {
        QString text;
        QColor color;
        bool underlined = false;
        friend bool operator==(const Run&, const Run&) = default;
    };
    // Matched words in ink; the others in teal 600, underlined.
    static std::vector<Run> runs(const std::vector<Grading::HeardWord>& heard);

    ListenerCard(QString name, QString info, QObject* parent = nullptr);

    QString name() const { return name_; }
    QString info() const { return info_; }
    const State& state() const { return state_; }
    bool pending() const { return state_.pending(); }
    bool failed() const { return state_.failed(); }
    bool done() const { return state_.done() && state_.result; }
    QString pendingLabel() const { return pendingLabel_; }
    QString failedText() const;
    // "87%" while done, else empty: no score shows.
    QString scoreText() const;
    // The heard words while done, else none.
    const std::vector<Run>& runs() const { return runs_; }
    bool showInfo() const { return showInfo_; }
    // teal 700 while the explanation is open, grey 400 while closed.
    QColor infoColor() const;

    // A new state from the screen; the explanation stays as it was.
    void setState(const State& state, const QString& pendingLabel);
    // The info button.
    Q_INVOKABLE void toggleInfo();

signals:
    void changed();
    void showInfoChanged();

private:
    QString name_;
    QString info_;
    State state_;
    QString pendingLabel_;
    std::vector<Run> runs_;
    bool showInfo_ = false;
};

}  // namespace vantorelle
