#pragma once

// The menu-bar widget: the engine at a glance (state, voice, latency, the virtual microphone, who listens), starting
// and stopping it, opening the main window and quitting. It reads and drives only the engine, so it looks and works
// the same whether or not anyone is signed in.
//
//     MenuWidget { id: widget; engine: Environment.engine }       // QML
//     DSText { text: widget.latencyText }
//
// The application answers `openWindowRequested` and `quitRequested`.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

#include "audio/engine_controller.h"

namespace vantorelle {

// What the widget reads of the engine.
struct MenuWidgetFacts {
    EngineState state = EngineState::stopped;
    bool driverInstalled = false;
    std::optional<int> latencyMs;
    QStringList listeners;
    QString voice;
    // The voice's name in the voice bank; none when the bank does not list it.
    std::optional<QString> voiceName;
};

// One row of the status block: a label on the left, a value on the right in its colour.
struct MenuWidgetRow {
    QString label;
    QString value;
    QColor valueColor;
    bool operator==(const MenuWidgetRow&) const = default;
};

// Everything the widget shows for one set of facts.
struct MenuWidgetPresentation {
    QString stateText;
    QColor stateColor;
    bool dotPulses = false;
    QString buttonText;
    QColor buttonFill;
    bool buttonEnabled = false;
    QString voiceText;
    QString latencyText;
    QString microphoneText;
    std::vector<MenuWidgetRow> listenerRows;

    static MenuWidgetPresentation of(const MenuWidgetFacts& facts);
};

class MenuWidget : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
    Q_PROPERTY(QColor stateColor READ stateColor NOTIFY changed)
    Q_PROPERTY(bool dotPulses READ dotPulses NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(QColor buttonFill READ buttonFill NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(QString voiceText READ voiceText NOTIFY changed)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
    Q_PROPERTY(QString microphoneText READ microphoneText NOTIFY changed)
    Q_PROPERTY(QVariantList listenerRows READ listenerRows NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString voiceLabel READ voiceLabel CONSTANT)
    Q_PROPERTY(QString latencyLabel READ latencyLabel CONSTANT)
    Q_PROPERTY(QString microphoneLabel READ microphoneLabel CONSTANT)
    Q_PROPERTY(QString openLabel READ openLabel CONSTANT)
    Q_PROPERTY(QString quitLabel READ quitLabel CONSTANT)

public:
    explicit MenuWidget(QObject* parent = nullptr);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);

    const MenuWidgetPresentation& presentation() const { return presentation_; }
    QString stateText() const { return presentation_.stateText; }
    QColor stateColor() const { return presentation_.stateColor; }
    bool dotPulses() const { return presentation_.dotPulses; }
    QString buttonText() const { return presentation_.buttonText; }
    QColor buttonFill() const { return presentation_.buttonFill; }
    bool buttonEnabled() const { return presentation_.buttonEnabled; }
    QString voiceText() const { return presentation_.voiceText; }
    QString latencyText() const { return presentation_.latencyText; }
    QString microphoneText() const { return presentation_.microphoneText; }
    // label, value, valueColor per row
    QVariantList listenerRows() const;

    QString title() const;
    QString voiceLabel() const;
    QString latencyLabel() const;
    QString microphoneLabel() const;
    QString openLabel() const;
    QString quitLabel() const;

    // Activate / Deactivate: stop while loading or live, start while stopped.
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void openMainWindow();
    Q_INVOKABLE void quit();

signals:
    void engineChanged();
    void changed();
    void openWindowRequested();
    void quitRequested();

private:
    void refresh();

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    MenuWidgetPresentation presentation_;
};

}  // namespace vantorelle
