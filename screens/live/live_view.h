#pragma once

// The Live screen: starting and stopping the conversion, the figures, the virtual microphone's and the camera's
// cards, the live demo with its warning sheet, and the side column (input, listeners, engine choice, log). One
// LiveView serves the whole screen: the main column, the cards, the sheet and the side column read and write the same
// four flags of view state and reach the same engine.
//
//     LiveView { id: view; engine: Environment.engine }     // QML: one per shown screen
//     DSText { text: view.headline }
//     DSHover { onClicked: view.toggleActivation() }
//
// Every text, colour and choice the screen shows is worked out here from the engine's published values and the four
// flags (LivePresentation::of), so it is tested without drawing anything. The input devices come from the sound
// server off the main thread (InputDeviceList).

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <array>
#include <optional>
#include <vector>

#include "audio/engine_controller.h"
#include "camera/camera_sync_controller.h"
#include "screens/live/input_device_list.h"

namespace vantorelle {

// What the screen reads of the engine and its camera at one moment.
struct LiveFacts {
    EngineState state = EngineState::stopped;
    bool driverInstalled = false;
    bool driverLoaded = false;
    bool driverOutdated = false;
    bool soundServerRunning = true;
    std::optional<QString> lastError;
    std::optional<QString> notice;
    float inputLevel = 0;
    std::optional<int> latencyMs;
    QStringList listeners;
    bool demoMode = false;
    bool skipDemoWarning = false;
    QString inputDevice;
    QString kindRaw;
    QString rtfLine;
    QString log;
    CameraSyncController::Status cameraStatus = CameraSyncController::Status::notInstalled;
    QString cameraFailureText;       // with a command to type: the text that leads to it
    QString cameraFailureCommand;    // a command the failure asks the user to type; empty for none
    bool cameraSetUpPrompts = true;  // Set Up brings an administrator's password prompt
    bool cameraInUse = false;
    bool hasPreview = false;
    bool delayEnabled = true;
    QStringList inputDevices;  // the sound server's microphones, in its order
};

// The screen's own view state; none of it is kept when the screen goes.
struct LiveFlags {
    bool showDemoWarning = false;  // the live-demo warning sheet is shown
    bool dontWarnAgain = false;    // the sheet's checkbox
    bool demoLinkHover = false;    // the pointer rests on the side column's live-demo link
    bool demoSpotlight = false;    // the live-demo row is highlighted
};

// One of the three cards of the main column (the virtual microphone, the camera, the live-demo row): its icon, its
// status line, its outline and what sits at its trailing edge.
struct LiveCard {
    Q_GADGET
    QML_VALUE_TYPE(liveCard)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QColor iconColor MEMBER iconColor)
    Q_PROPERTY(bool iconPulses MEMBER iconPulses)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QColor fill MEMBER fill)
    Q_PROPERTY(QColor stroke MEMBER stroke)
    Q_PROPERTY(double strokeWidth MEMBER strokeWidth)
    Q_PROPERTY(double glowOpacity MEMBER glowOpacity)
    Q_PROPERTY(double opacity MEMBER opacity)
    Q_PROPERTY(QString badge MEMBER badge)
    Q_PROPERTY(QString button MEMBER button)
    Q_PROPERTY(bool spinner MEMBER spinner)
    Q_PROPERTY(QString command MEMBER command)

public:
    QString icon;
    QColor iconColor;
    bool iconPulses = false;
    QString title;
    QString status;
    QColor fill;
    QColor stroke;
    double strokeWidth = 1;
    double glowOpacity = 0;  // the accent glow around a spotlit card
    double opacity = 1;
    // At most one of these three shows at the trailing edge: the badge word (upper case), a button's title, a spinner.
    QString badge;
    QString button;
    bool spinner = false;
    // A command for the user to type, shown whole on a line of its own under the status, selectable and copyable.
    QString command;

    bool operator==(const LiveCard&) const = default;
};

// What a click on the virtual microphone's card does.
enum class MicrophoneTap { none, install, restartAudio };

// Everything the screen shows for one set of facts and flags.
struct LivePresentation {
    // The main column's top.
    QString headline;
    QString activateTitle;
    bool activateSpinner = false;  // a spinner in place of the dot while the engine warms up
    double dotOpacity = 0.9;
    bool dotPulses = false;
    QColor activateFill;
    bool activateEnabled = false;
    QString message;  // empty: no message line
    QColor messageColor;

    // The meter and the figures, apart: they change with every captured buffer.
    struct Figures {
        bool meterActive = false;
        double level = 0;
        QString latency;
        QString signal;
        bool operator==(const Figures&) const = default;
    } figures;

    LiveCard microphone;
    MicrophoneTap microphoneTap = MicrophoneTap::none;
    LiveCard camera;
    bool cameraRetries = false;  // the camera card's button is Retry (else Set Up)
    LiveCard demo;
    bool demoSwitchOn = false;
    bool demoSwitchEnabled = false;

    // The demo card under the row, while the demo is on.
    enum class DemoContent { preview, starting, enableCamera };
    bool demoCardShown = false;
    DemoContent demoContent = DemoContent::enableCamera;
    QString holdBackCaption;
    QString latencyBullet;  // the warning sheet's first bullet

    // The side column.
    struct InputRow {
        QString name;
        bool selected = false;
        QString status;
        bool operator==(const InputRow&) const = default;
    };
    std::vector<InputRow> inputRows;
    QStringList listenerRows;  // empty: the one "No app is using the microphone" row
    QString listenerHint;
    QString linkSymbol;
    QString linkText;
    bool linkUnderlined = false;
    struct EngineOption {
        QString kind;
        QString title;
        QString detail;
        bool marked = false;
        bool enabled = false;
        QColor titleColor;
        QColor fill;
        QColor stroke;
        bool operator==(const EngineOption&) const = default;
    };
    std::array<EngineOption, 2> engineOptions;
    QString rtfLine;  // empty: no line
    QString logText;

    static LivePresentation of(const LiveFacts& facts, const LiveFlags& flags);
};

class LiveView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)

    // The four flags.
    Q_PROPERTY(bool showDemoWarning READ showDemoWarning WRITE setShowDemoWarning NOTIFY flagsChanged)
    Q_PROPERTY(bool dontWarnAgain READ dontWarnAgain WRITE setDontWarnAgain NOTIFY flagsChanged)
    Q_PROPERTY(bool demoLinkHover READ demoLinkHover WRITE setDemoLinkHover NOTIFY flagsChanged)
    Q_PROPERTY(bool demoSpotlight READ demoSpotlight NOTIFY flagsChanged)

    // The main column.
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString activateTitle READ activateTitle NOTIFY changed)
    Q_PROPERTY(bool activateSpinner READ activateSpinner NOTIFY changed)
    Q_PROPERTY(double dotOpacity READ dotOpacity NOTIFY changed)
    Q_PROPERTY(bool dotPulses READ dotPulses NOTIFY changed)
    Q_PROPERTY(QColor activateFill READ activateFill NOTIFY changed)
    Q_PROPERTY(bool activateEnabled READ activateEnabled NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QColor messageColor READ messageColor NOTIFY changed)
    Q_PROPERTY(bool meterActive READ meterActive NOTIFY figuresChanged)
    Q_PROPERTY(double level READ level NOTIFY figuresChanged)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY figuresChanged)
    Q_PROPERTY(QString signalText READ signalText NOTIFY figuresChanged)
    Q_PROPERTY(vantorelle::LiveCard microphoneCard READ microphoneCard NOTIFY changed)
    Q_PROPERTY(vantorelle::LiveCard cameraCard READ cameraCard NOTIFY changed)
    Q_PROPERTY(vantorelle::LiveCard demoRow READ demoRow NOTIFY changed)
    Q_PROPERTY(bool demoSwitchOn READ demoSwitchOn NOTIFY changed)
    Q_PROPERTY(bool demoSwitchEnabled READ demoSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool demoCardShown READ demoCardShown NOTIFY changed)
    Q_PROPERTY(bool demoShowsPreview READ demoShowsPreview NOTIFY changed)
    Q_PROPERTY(bool demoShowsStarting READ demoShowsStarting NOTIFY changed)
    Q_PROPERTY(QVariant previewImage READ previewImageVariant NOTIFY previewChanged)
    Q_PROPERTY(bool delayEnabled READ delayEnabled WRITE setDelayEnabled NOTIFY changed)
    Q_PROPERTY(QString holdBackCaption READ holdBackCaption NOTIFY changed)
    Q_PROPERTY(QString latencyBullet READ latencyBullet NOTIFY changed)

    // The side column.
    Q_PROPERTY(QVariantList inputRows READ inputRows NOTIFY inputRowsChanged)
    Q_PROPERTY(QStringList listenerRows READ listenerRows NOTIFY listenerRowsChanged)
    Q_PROPERTY(QString listenerHint READ listenerHint NOTIFY changed)
    Q_PROPERTY(QString linkSymbol READ linkSymbol NOTIFY changed)
    Q_PROPERTY(QString linkText READ linkText NOTIFY changed)
    Q_PROPERTY(bool linkUnderlined READ linkUnderlined NOTIFY flagsChanged)
    Q_PROPERTY(QVariantList engineOptions READ engineOptions NOTIFY engineOptionsChanged)
    Q_PROPERTY(QString rtfLine READ rtfLine NOTIFY changed)
    Q_PROPERTY(QString logText READ logText NOTIFY logChanged)

    // Fixed texts.
    Q_PROPERTY(QStringList headlines READ headlines CONSTANT)
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(QString latencyLabel READ latencyLabel CONSTANT)
    Q_PROPERTY(QString signalLabel READ signalLabel CONSTANT)
    Q_PROPERTY(QString speakingAsLabel READ speakingAsLabel CONSTANT)
    Q_PROPERTY(QString latencyWidest READ latencyWidest CONSTANT)
    Q_PROPERTY(QString signalWidest READ signalWidest CONSTANT)
    Q_PROPERTY(QString demoCardText READ demoCardText CONSTANT)
    Q_PROPERTY(QString startingCameraText READ startingCameraText CONSTANT)
    Q_PROPERTY(QString enableCameraText READ enableCameraText CONSTANT)
    Q_PROPERTY(QString holdBackTitle READ holdBackTitle CONSTANT)
    Q_PROPERTY(QStringList sheetTexts READ sheetTexts CONSTANT)
    Q_PROPERTY(QString inputKicker READ inputKicker CONSTANT)
    Q_PROPERTY(QString listenersKicker READ listenersKicker CONSTANT)
    Q_PROPERTY(QString noListenersText READ noListenersText CONSTANT)
    Q_PROPERTY(QString listeningText READ listeningText CONSTANT)
    Q_PROPERTY(QString engineKicker READ engineKicker CONSTANT)
    Q_PROPERTY(QString engineNote READ engineNote CONSTANT)
    Q_PROPERTY(QString logLabel READ logLabel CONSTANT)

public:
    // The side column's link keeps the row spotlit this long after each use.
    static constexpr int kSpotlightMilliseconds = 1200;

    explicit LiveView(QObject* parent = nullptr);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);

    const LiveFlags& flags() const { return flags_; }
    const LivePresentation& presentation() const { return presentation_; }
    const QStringList& inputDevices() const { return devices_.names(); }

    bool showDemoWarning() const { return flags_.showDemoWarning; }
    // Any way the sheet closes (Cancel, Escape) sets it back to false.
    void setShowDemoWarning(bool shown);
    bool dontWarnAgain() const { return flags_.dontWarnAgain; }
    void setDontWarnAgain(bool on);
    bool demoLinkHover() const { return flags_.demoLinkHover; }
    // The pointer entered or left the link: the spotlight follows the hover.
    void setDemoLinkHover(bool hovered);
    bool demoSpotlight() const { return flags_.demoSpotlight; }

    QString headline() const { return presentation_.headline; }
    QString activateTitle() const { return presentation_.activateTitle; }
    bool activateSpinner() const { return presentation_.activateSpinner; }
    double dotOpacity() const { return presentation_.dotOpacity; }
    bool dotPulses() const { return presentation_.dotPulses; }
    QColor activateFill() const { return presentation_.activateFill; }
    bool activateEnabled() const { return presentation_.activateEnabled; }
    QString message() const { return presentation_.message; }
    QColor messageColor() const { return presentation_.messageColor; }
    bool meterActive() const { return presentation_.figures.meterActive; }
    double level() const { return presentation_.figures.level; }
    QString latencyText() const { return presentation_.figures.latency; }
    QString signalText() const { return presentation_.figures.signal; }
    LiveCard microphoneCard() const { return presentation_.microphone; }
    LiveCard cameraCard() const { return presentation_.camera; }
    LiveCard demoRow() const { return presentation_.demo; }
    bool demoSwitchOn() const { return presentation_.demoSwitchOn; }
    bool demoSwitchEnabled() const { return presentation_.demoSwitchEnabled; }
    bool demoCardShown() const { return presentation_.demoCardShown; }
    bool demoShowsPreview() const;
    bool demoShowsStarting() const;
    QImage previewImage() const;
    QVariant previewImageVariant() const { return previewImage(); }
    bool delayEnabled() const;
    void setDelayEnabled(bool on);
    QString holdBackCaption() const { return presentation_.holdBackCaption; }
    QString latencyBullet() const { return presentation_.latencyBullet; }
    QVariantList inputRows() const;
    QStringList listenerRows() const { return presentation_.listenerRows; }
    QString listenerHint() const { return presentation_.listenerHint; }
    QString linkSymbol() const { return presentation_.linkSymbol; }
    QString linkText() const { return presentation_.linkText; }
    bool linkUnderlined() const { return presentation_.linkUnderlined; }
    QVariantList engineOptions() const;
    QString rtfLine() const { return presentation_.rtfLine; }
    QString logText() const { return presentation_.logText; }

    // Every headline the main column shows, stopped first, then live: the column keeps room for the tallest, so that
    // Activate under it stays where it is through every state.
    static QStringList headlines();
    QString kicker() const;
    QString description() const;
    QString latencyLabel() const;
    QString signalLabel() const;
    QString speakingAsLabel() const;
    // The widest value each figure shows in any state: the figures row keeps room for them, so that the voice picker
    // beside them neither moves nor shrinks when the engine goes live.
    QString latencyWidest() const;
    QString signalWidest() const;
    QString demoCardText() const;
    QString startingCameraText() const;
    QString enableCameraText() const;
    QString holdBackTitle() const;
    // The sheet's fixed texts in order: kicker, title, introduction, second and third bullet, closing line,
    // checkbox, Cancel, Start live demo.
    QStringList sheetTexts() const;
    QString inputKicker() const;
    QString listenersKicker() const;
    QString noListenersText() const;
    QString listeningText() const;
    QString engineKicker() const;
    QString engineNote() const;
    QString logLabel() const;

    // Activate / Deactivate: stop while loading or live, start while stopped.
    Q_INVOKABLE void toggleActivation();
    // A click on the virtual microphone's card: install it when missing, load it again when the sound server has
    // not, else nothing.
    Q_INVOKABLE void microphoneRowTapped();
    // The card's Update button.
    Q_INVOKABLE void updateMicrophone();
    Q_INVOKABLE void retryCamera();
    Q_INVOKABLE void openCameraSettings();
    // The camera card's button: Retry after a failure, Set Up (the camera device) while it waits for approval.
    Q_INVOKABLE void cameraButtonTapped();
    // A card's Copy button: the text goes to the desktop's clipboard.
    Q_INVOKABLE void copyToClipboard(const QString& text);
    // The live-demo switch was set: turning it on first asks with the warning sheet unless the user said not to.
    Q_INVOKABLE void demoToggleSet(bool on);
    // The side column's link: while live, toggles the demo (through the sheet when it asks); always spotlights the
    // row for a moment.
    Q_INVOKABLE void demoLinkTapped();
    // Ends the spotlight unless the pointer still rests on the link.
    Q_INVOKABLE void clearSpotlight();
    // The sheet's "Start live demo".
    Q_INVOKABLE void startLiveDemo();
    // The sheet's "Cancel" (and Escape): nothing else changes.
    Q_INVOKABLE void cancelDemoWarning();
    Q_INVOKABLE void chooseInput(const QString& name);
    // Engine options, by index (0 native, 1 FreeVC); only while the engine is stopped.
    Q_INVOKABLE void chooseEngine(int index);

signals:
    void engineChanged();
    void flagsChanged();
    void changed();
    void figuresChanged();
    void previewChanged();
    void inputRowsChanged();
    void listenerRowsChanged();
    void engineOptionsChanged();
    void logChanged();

private:
    LiveFacts facts() const;
    void refresh();
    void setFlags(const LiveFlags& flags);

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    QMetaObject::Connection previewConnection_;
    LiveFlags flags_;
    LivePresentation presentation_;
    InputDeviceList devices_;
};

}  // namespace vantorelle
