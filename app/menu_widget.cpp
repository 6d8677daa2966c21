/*
 * Turns the engine's state into the texts, colours and rows of the menu widget. Data runs one way:
 * `refresh` gathers facts from the engine, `MenuWidgetPresentation::of` maps them to a finished
 * presentation, and `changed` tells the readers to look again. Because that mapping uses only the
 * facts passed in, the tray menu calls it too and shows the same button text. Commands go back
 * through `toggle` to the engine, or out as signals.
 */
#include "app/menu_widget.h"

#include <QVariantMap>

#include "app/design/component_rules.h"
#include "app/design/design_tokens.h"

namespace vantorelle {

// A state that is neither live nor stopped counts as warming up. With the driver installed it
// reads "Warming up", "Deactivate" and "Ready", in grey and without a pulsing dot.
MenuWidgetPresentation MenuWidgetPresentation::of(const MenuWidgetFacts& facts) {
    const bool live = facts.state == EngineState::live;
    const bool stopped = facts.state == EngineState::stopped;
    MenuWidgetPresentation p;
    p.stateText = live ? QStringLiteral("Converting") : stopped ? QStringLiteral("Idle") : QStringLiteral("Warming up");
    p.stateColor = live ? DS::teal700() : DS::grey400();
    p.dotPulses = live;
    p.buttonText = stopped ? QStringLiteral("Activate") : QStringLiteral("Deactivate");
    p.buttonFill = live ? DS::teal50() : QColor(Qt::transparent);
    p.buttonEnabled = facts.driverInstalled;
    // A voice name, when there is one, is shown exactly as given; otherwise the words of `voice`
    // are capitalized.
    p.voiceText = facts.voiceName.value_or(DS::capitalizedWords(facts.voice));
    // Digits only, whatever the user's locale.
    p.latencyText = facts.latencyMs ? QString::number(*facts.latencyMs) + QStringLiteral(" ms") : QStringLiteral("—");
    // A missing driver comes first, so this reads "Not installed" even while the engine is live.
    p.microphoneText = !facts.driverInstalled ? QStringLiteral("Not installed")
                       : live                 ? QStringLiteral("Live")
                                              : QStringLiteral("Ready");
    // Without listeners one placeholder row stands in, so the list has at least one row. Its value
    // asks for an app only while live.
    if (facts.listeners.isEmpty()) {
        p.listenerRows.push_back({QStringLiteral("Who is listening"),
                                  live ? QStringLiteral("No app yet — pick Vantorelle") : QStringLiteral("—"),
                                  DS::grey400()});
    } else {
        for (const QString& name : facts.listeners)
            p.listenerRows.push_back({name, QStringLiteral("Listening ✓"), DS::teal700()});
    }
    return p;
}

MenuWidget::MenuWidget(QObject* parent) : QObject(parent) {
    // Fills the presentation from default facts, so there is something to read before an engine is
    // set.
    refresh();
}

void MenuWidget::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    // Cuts the old engine's connection first; otherwise its changes would go on triggering
    // refreshes that read the new one.
    disconnect(engineConnection_);
    engine_ = engine;
    if (engine_) engineConnection_ = connect(engine_, &EngineController::changed, this, &MenuWidget::refresh);
    emit engineChanged();
    // Also needed when the engine is set to null: the presentation then goes back to the default
    // facts.
    refresh();
}

void MenuWidget::refresh() {
    MenuWidgetFacts facts;
    if (engine_) {
        facts.state = engine_->state();
        facts.driverInstalled = engine_->driverInstalled();
        facts.latencyMs = engine_->latencyMs();
        facts.listeners = engine_->listeners();
        facts.voice = engine_->voice();
        facts.voiceName = engine_->voiceName();
    }
    // Replaced before `changed` is emitted, so whoever reacts to the signal reads the new values.
    presentation_ = MenuWidgetPresentation::of(facts);
    emit changed();
}

// Converts each row to a map, since QML reads its entries by key; the keys are thus part of the
// interface to the QML side.
QVariantList MenuWidget::listenerRows() const {
    QVariantList rows;
    for (const MenuWidgetRow& row : presentation_.listenerRows) {
        rows.append(QVariantMap{{QStringLiteral("label"), row.label},
                                {QStringLiteral("value"), row.value},
                                {QStringLiteral("valueColor"), row.valueColor}});
    }
    return rows;
}

QString MenuWidget::title() const {
    return QStringLiteral("Vantorelle");
}

QString MenuWidget::voiceLabel() const {
    return QStringLiteral("Voice");
}

QString MenuWidget::latencyLabel() const {
    return QStringLiteral("Latency");
}

QString MenuWidget::microphoneLabel() const {
    return QStringLiteral("Vantorelle Microphone");
}

QString MenuWidget::openLabel() const {
    return QStringLiteral("Open Vantorelle…");
}

QString MenuWidget::quitLabel() const {
    return QStringLiteral("Quit");
}

void MenuWidget::toggle() {
    if (!engine_) return;
    // Only a stopped engine is started. While it is loading, this stops it, in line with the
    // button's "Deactivate".
    if (engine_->state() == EngineState::stopped) {
        engine_->start();
    } else {
        engine_->stop();
    }
}

void MenuWidget::openMainWindow() {
    // Only passes the request on; the window belongs to whoever handles the signal.
    emit openWindowRequested();
}

void MenuWidget::quit() {
    emit quitRequested();
}

}  // namespace vantorelle
