/*
 * Turns one listener's grading state into what its card shows: coloured word runs, a score text
 * and a pending label. setState() compares the new values with those kept and emits changed() only
 * when something visible differs, while toggleInfo() has a signal of its own.
 */
#include "screens/practice/listener_card.h"

#include "app/design/design_tokens.h"

namespace vantorelle {

std::vector<ListenerCard::Run> ListenerCard::runs(const std::vector<Grading::HeardWord>& heard) {
    std::vector<Run> made;
    for (size_t i = 0; i < heard.size(); ++i) {
        const Grading::HeardWord& word = heard[i];
        made.push_back({word.text + (i + 1 < heard.size() ? QStringLiteral(" ") : QString()),
                        word.matched ? DS::ink() : DS::teal600(), !word.matched});
    }
    return made;
}

ListenerCard::ListenerCard(QString name, QString info, QObject* parent)
    : QObject(parent), name_(std::move(name)), info_(std::move(info)) {}

QString ListenerCard::failedText() const {
    return QStringLiteral("Not available for this take");
}

QString ListenerCard::scoreText() const {
    // done() also requires a result, so there is one to dereference here.
    return done() ? QString::number(state_.result->score) + u'%' : QString();
}

QColor ListenerCard::infoColor() const {
    return showInfo_ ? DS::teal700() : DS::grey400();
}

void ListenerCard::setState(const State& state, const QString& pendingLabel) {
    // Word ids are new at every grading, so an unchanged result compares equal only through its texts and marks.
    std::vector<Run> runs = state.done() && state.result ? ListenerCard::runs(state.result->heard) : std::vector<Run>{};
    // -1 stands for no result, so gaining a result with a score of 0 still counts as a change.
    const bool same = state.kind == state_.kind && runs == runs_ && pendingLabel == pendingLabel_ &&
                      (state.result ? state.result->score : -1) == (state_.result ? state_.result->score : -1);
    // Stored even when nothing visible changed, so that state() returns the newest result with its
    // current word ids.
    state_ = state;
    if (same) return;
    runs_ = std::move(runs);
    pendingLabel_ = pendingLabel;
    emit changed();
}

void ListenerCard::toggleInfo() {
    showInfo_ = !showInfo_;
    emit showInfoChanged();
}

}  // namespace vantorelle
