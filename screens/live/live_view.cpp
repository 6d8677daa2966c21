/*
 * Turns the state of the engine, its camera and the input device list into the finished texts,
 * colours and switches of the Live screen, and passes the user's actions back to the engine. Data
 * takes one path: facts() gathers a snapshot, LivePresentation::of() works out what to show from
 * it and flags_, and refresh() compares the result with presentation_, stores it and emits
 * signals. Some actions take their decision from presentation_, so a click does what the screen
 * last offered; others ask the engine directly. The engine may be null: facts() then keeps its
 * defaults apart from the device names, and most actions do nothing.
 */
#include "screens/live/live_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>
#include <cmath>

#include "app/design/design_tokens.h"
#include "audio/driver_installation.h"
#include "platform/desktop/desktop.h"

namespace vantorelle {

namespace {

using Status = CameraSyncController::Status;

// Shared by plain cards, the activation button outside live and unmarked engine options, so that
// what lies behind them shows through.
const QColor kClear(Qt::transparent);

// A highlighted card is washed with the accent and outlined in teal200; a plain one is clear with a hairline.
void styleCard(LiveCard& card, bool highlighted) {
    card.fill = highlighted ? DS::withOpacity(DS::accent(), 0.05) : kClear;
    card.stroke = highlighted ? DS::teal200() : DS::hairline();
    // The width is the same in both looks, so highlighting does not shift the card's outline. The
    // demo card does not come through here and sets a wider one for its spotlight.
    card.strokeWidth = 1;
}

// Digits only, whatever the user's locale.
QString number(int value) {
    return QString::number(value);
}

// Fills the headline, activation button, message and figures. It expects a fresh presentation:
// with neither an error nor a notice the message is not touched, so a reused one would keep
// showing the old text.
void presentTop(const LiveFacts& f, LivePresentation& p) {
    const bool live = f.state == EngineState::live;
    // Loading shares the first headline with stopped; the change comes only once the engine is
    // live.
    p.headline = LiveView::headlines()[live ? 1 : 0];
    switch (f.state) {
        case EngineState::stopped:
            p.activateTitle = QStringLiteral("Activate");
            break;
        case EngineState::loading:
            p.activateTitle = QStringLiteral("Warming up…");
            break;
        case EngineState::live:
            p.activateTitle = QStringLiteral("Deactivate");
            break;
    }
    // The button stays enabled while the spinner turns, provided the driver is loaded; a press
    // then reaches toggleActivation(), which stops the engine.
    p.activateSpinner = f.state == EngineState::loading;
    p.dotOpacity = live ? 1.0 : 0.9;
    p.dotPulses = live;
    p.activateFill = live ? DS::teal50() : kClear;
    // Drawn dimmed when disabled, whatever the state: Deactivate is then reached from the menu-bar widget.
    p.activateEnabled = f.driverLoaded;

    // An error hides a notice shown at the same time.
    if (f.lastError) {
        p.message = *f.lastError;
        p.messageColor = DS::teal800();
    } else if (f.notice) {
        p.message = *f.notice;
        p.messageColor = DS::grey500();
    }

    p.figures.meterActive = live;
    // The level is passed on as the engine gave it, in all states. The cap at 1 further down
    // applies to the percentage text alone.
    p.figures.level = f.inputLevel;
    if (live) {
        // Two placeholders tell two cases apart: "…" means live with no latency measured yet, "—"
        // means not live. A measured 480 gives "480 ms".
        p.figures.latency = f.latencyMs ? number(*f.latencyMs) + QStringLiteral(" ms") : QStringLiteral("…");
        // Truncated towards zero: 0.999 reads 99%, and anything from 1 up reads 100%.
        const double level = std::min(1.0, static_cast<double>(f.inputLevel));
        p.figures.signal = number(static_cast<int>(std::trunc(level * 100.0))) + QLatin1Char('%');
    } else {
        p.figures.latency = QStringLiteral("—");
        p.figures.signal = QStringLiteral("—");
    }
}

// Builds the microphone card and decides what a click on its row does. The status chain runs from
// the most blocking condition to the least and the first match wins, so reordering the branches
// changes what the user is told: a driver that is missing must be reported before one that is
// merely outdated.
void presentMicrophone(const LiveFacts& f, LivePresentation& p) {
    const bool live = f.state == EngineState::live;
    // The converted voice actually reaches somebody.
    const bool inUse = live && (!f.listeners.isEmpty() || f.demoMode);
    LiveCard& card = p.microphone;
    styleCard(card, live);
    // The filled, pulsing icon asks for more than the highlight. Live with no listener and the
    // demo off gives a teal card with the plain, still "mic" icon.
    card.icon = inUse ? QStringLiteral("mic.fill") : QStringLiteral("mic");
    card.iconColor = live ? DS::teal700() : DS::grey500();
    card.iconPulses = inUse;
    card.title = QStringLiteral("Vantorelle Microphone");
    if (!f.driverInstalled) {
        card.status = QStringLiteral("Not installed — click to add it");
    } else if (!f.driverLoaded && !f.soundServerRunning) {
        // Nothing to load it into: it comes with the server (PipeWire makes it, the program loads it into PulseAudio).
        card.status = QStringLiteral("Installed · no sound server is running");
    } else if (!f.driverLoaded) {
        card.status = QStringLiteral("Installed, but the sound server didn't load it — click to load it");
    } else if (f.driverOutdated) {
        // Comes before the live branches, so an available update hides the listening and live
        // texts even during a conversation.
        card.status = QStringLiteral("An update is available for the microphone");
    } else if (live && !f.listeners.isEmpty()) {
        // A listening app takes precedence over the demo when both are present.
        card.status = QStringLiteral("Installed · an app is listening");
    } else if (live && f.demoMode) {
        card.status = QStringLiteral("Installed · live demo is listening");
    } else if (live) {
        card.status = QStringLiteral("Installed · live");
    } else {
        // Reached while loading as well as when stopped, since live is false in both.
        card.status = QStringLiteral("Installed · idle until you start");
    }
    // Button and badge exclude each other: an outdated driver gets the Update button and no badge
    // is set. This test stands apart from the status chain, so an outdated driver that is not
    // loaded still has the status of the loading problem.
    if (f.driverOutdated) {
        card.button = QStringLiteral("Update");
    } else {
        card.badge = !f.driverInstalled ? QStringLiteral("Install")
                     : !f.driverLoaded  ? QStringLiteral("Load")
                     : live             ? QStringLiteral("Live")
                                        : QStringLiteral("Ready");
        card.badge = card.badge.toUpper();
    }
    // Kept for microphoneRowTapped(), which follows it without asking the engine again. The
    // conditions mirror the Install and Load badges, so change them together. Being outdated gives
    // no row action; that is left to the button.
    p.microphoneTap = !f.driverInstalled ? MicrophoneTap::install
                      : !f.driverLoaded  ? MicrophoneTap::restartAudio
                                         : MicrophoneTap::none;
}

// Builds the camera card with one case per status. Each case sets only what it needs, and spinner,
// badge, button and command otherwise keep what a fresh presentation holds.
void presentCamera(const LiveFacts& f, LivePresentation& p) {
    const bool syncing = f.cameraStatus == Status::syncing;
    LiveCard& card = p.camera;
    styleCard(card, syncing);
    card.icon = syncing ? QStringLiteral("video.fill") : QStringLiteral("video");
    card.iconColor = syncing ? DS::teal700() : DS::grey500();
    card.title = QStringLiteral("Vantorelle Camera");
    // Worked out ahead of the switch because two cases share it, installed and syncing.
    const QString badge = (f.cameraInUse ? QStringLiteral("In use") : QStringLiteral("Ready")).toUpper();
    switch (f.cameraStatus) {
        case Status::notInstalled:
            card.status = QStringLiteral("Lip-sync video — enabling…");
            card.spinner = true;
            break;
        case Status::awaitingApproval:
            // Here the approval is the camera device that call apps read, set up once by an administrator.
            card.status = f.cameraSetUpPrompts
                              ? QStringLiteral("Needs its camera device · Set Up asks for an administrator's password")
                              : QStringLiteral("Needs its camera device · Set Up shows what to do");
            // Without cameraRetries, a press on this button goes through cameraButtonTapped() to
            // openCameraSettings().
            card.button = QStringLiteral("Set Up");
            break;
        case Status::installed:
            card.status = QStringLiteral("Ready · choose “Vantorelle Camera” in your call app");
            card.badge = badge;
            break;
        case Status::syncing:
            // Syncing with no app reading the camera means that it runs for the demo. Otherwise
            // the delay is named: a latency of 500 reads "held back 500 ms", and one not measured
            // yet reads 0 ms.
            card.status = f.cameraInUse ? QStringLiteral("Sending video held back ") + number(f.latencyMs.value_or(0)) +
                                              QStringLiteral(" ms to match your voice")
                                        : QStringLiteral("Running for the live demo");
            card.badge = badge;
            break;
        case Status::failed:
            card.status = f.cameraFailureText;
            card.command = f.cameraFailureCommand;
            card.button = QStringLiteral("Retry");
            // Makes cameraButtonTapped() call retryCamera() instead of the set-up, matching the
            // button's Retry label.
            p.cameraRetries = true;
            break;
    }
}

// Builds the demo card, its switch and the texts around the preview. The spotlight, a passing
// emphasis from the demo link, outranks the demo's own highlight in fill and outline, so it stays
// visible while the demo is on.
void presentDemo(const LiveFacts& f, const LiveFlags& flags, LivePresentation& p) {
    const bool live = f.state == EngineState::live;
    LiveCard& card = p.demo;
    card.icon = QStringLiteral("speaker.wave.2");
    card.iconColor = f.demoMode ? DS::teal700() : DS::grey500();
    card.title = QStringLiteral("Live demo");
    card.status =
        f.demoMode ? QStringLiteral("Playing what callers hear") +
                         (f.cameraStatus == Status::syncing ? QStringLiteral(", and showing what they see") : QString())
                   : QStringLiteral("Hear and see exactly what the other side gets");
    card.fill = flags.demoSpotlight ? DS::withOpacity(DS::accent(), 0.1)
                : f.demoMode        ? DS::withOpacity(DS::accent(), 0.05)
                                    : kClear;
    card.stroke = flags.demoSpotlight ? DS::accent() : f.demoMode ? DS::teal200() : DS::hairline();
    card.strokeWidth = flags.demoSpotlight ? 2 : 1;
    card.glowOpacity = flags.demoSpotlight ? 0.35 : 0;
    // Dimmed while the engine is not live, except under the spotlight, which has to draw the eye
    // to the card in that state too.
    card.opacity = live || flags.demoSpotlight ? 1.0 : 0.6;
    p.demoSwitchOn = f.demoMode;
    // A demo confirmed after the engine stopped stays on (and keeps the camera capturing) until the next start: the
    // switch that can end it stays usable while it is on.
    p.demoSwitchEnabled = live || f.demoMode;

    p.demoCardShown = f.demoMode;
    // An existing image wins over the camera status, so a picture already there is shown even if
    // the status is failed. Without one, installed and syncing promise a picture soon; the
    // remaining statuses ask the user to enable the camera.
    if (f.hasPreview) {
        p.demoContent = LivePresentation::DemoContent::preview;
    } else if (f.cameraStatus == Status::installed || f.cameraStatus == Status::syncing) {
        p.demoContent = LivePresentation::DemoContent::starting;
    } else {
        p.demoContent = LivePresentation::DemoContent::enableCamera;
    }
    p.holdBackCaption =
        f.delayEnabled
            ? QStringLiteral("On — video is ") + number(f.latencyMs.value_or(0)) +
                  QStringLiteral(
                      " ms behind, so your lips match the words people hear. This is what the Vantorelle camera "
                      "provides.")
            : QStringLiteral(
                  "Off — video is live, so your lips run ahead of the converted voice. This is what an ordinary "
                  "camera looks like.");
    // Falls back to 400 where the caption above falls back to 0: this sentence explains a typical
    // delay, so before any measurement it reads "about 400 ms" rather than claiming none.
    p.latencyBullet = QStringLiteral("Conversion takes about ") + number(f.latencyMs.value_or(400)) +
                      QStringLiteral(
                          " ms. Hearing your own voice on a delay makes speaking harder for anyone — it is the same "
                          "effect speech-jamming devices use on purpose.");
}

// Builds the input list, the listeners, the demo link, the engine choice and the log. Input rows
// are appended, so running it twice on the same presentation would list each device twice.
void presentSideColumn(const LiveFacts& f, const LiveFlags& flags, LivePresentation& p) {
    const bool live = f.state == EngineState::live;
    for (qsizetype i = 0; i < f.inputDevices.size(); ++i) {
        const QString& name = f.inputDevices[i];
        // With no device chosen the first listed one carries the mark; a chosen device that is not listed marks none.
        const bool selected = name == f.inputDevice || (f.inputDevice.isEmpty() && i == 0);
        // Rows are matched by name alone, so two devices with the same name as the chosen one
        // would both be marked.
        p.inputRows.push_back({name, selected, selected ? QStringLiteral("Selected") : QStringLiteral("Available")});
    }
    p.listenerRows = f.listeners;
    p.listenerHint = live ? QStringLiteral("Select Vantorelle in your call app") : QString();
    p.linkSymbol = f.demoMode ? QStringLiteral("speaker.wave.2.fill") : QStringLiteral("speaker.wave.2");
    // Not live is tested first: even with the demo still on, the text asks to activate, in keeping
    // with demoLinkTapped(), which switches the demo only while live.
    p.linkText = !live        ? QStringLiteral("Activate, then turn on Live demo to hear them")
                 : f.demoMode ? QStringLiteral("Live demo is on — click to turn it off")
                              : QStringLiteral("Turn on Live demo to hear them");
    p.linkUnderlined = flags.demoLinkHover;

    // The position in this table is what chooseEngine() receives: index 0 stores "native", index 1
    // stores "freevc". The first string is the stored kind rather than display text, so rewording
    // it would unmark an existing choice.
    const std::array<std::array<QString, 3>, 2> options = {{
        {QStringLiteral("native"), QStringLiteral("Fast and loose"),
         QStringLiteral("Less intelligible (500 ms latency), but better at voice cloning.")},
        {QStringLiteral("freevc"), QStringLiteral("Slow and steady"),
         QStringLiteral("More intelligible (1500 ms latency), but worse at voice cloning, for now.")},
    }};
    for (size_t i = 0; i < options.size(); ++i) {
        LivePresentation::EngineOption& o = p.engineOptions[i];
        o.kind = options[i][0];
        o.title = options[i][1];
        o.detail = options[i][2];
        // Any other stored kind marks neither option (the engine takes it as native).
        o.marked = f.kindRaw == o.kind;
        // The kind can change only while stopped. This governs the look; chooseEngine() checks the
        // engine's state again.
        o.enabled = f.state == EngineState::stopped;
        o.titleColor = o.marked ? DS::teal800() : DS::ink();
        o.fill = o.marked ? DS::teal50() : kClear;
        o.stroke = o.marked ? DS::accent() : DS::grey300();
    }
    p.rtfLine = f.rtfLine;
    p.logText = f.log.isEmpty() ? QStringLiteral("No output yet.") : f.log;
}

}  // namespace

// Starts from a fresh presentation, which the parts rely on for fields they leave alone. No part
// reads what another wrote, so their order is free, and nothing here asks the engine: all input
// comes through the two arguments.
LivePresentation LivePresentation::of(const LiveFacts& facts, const LiveFlags& flags) {
    LivePresentation p;
    presentTop(facts, p);
    presentMicrophone(facts, p);
    presentCamera(facts, p);
    presentDemo(facts, flags, p);
    presentSideColumn(facts, flags, p);
    return p;
}

// ---- the object ----

LiveView::LiveView(QObject* parent) : QObject(parent) {
    // The first device read is still under way or its answer not yet delivered, so the refresh
    // below may find no names; namesChanged then brings the rows in.
    connect(&devices_, &InputDeviceList::namesChanged, this, &LiveView::refresh);
    refresh();
}

// Swaps the engine the screen follows; null detaches it. Returning early for the same engine keeps
// it from being connected twice, which would refresh the screen twice per change.
void LiveView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    // Without this a former engine that lives on would keep triggering refreshes. On the first
    // call there is nothing to cut, which disconnect() accepts.
    disconnect(engineConnection_);
    disconnect(previewConnection_);
    engine_ = engine;
    if (engine_) {
        engineConnection_ = connect(engine_, &EngineController::changed, this, &LiveView::refresh);
        previewConnection_ =
            connect(&engine_->camera(), &CameraSyncController::previewImageChanged, this, &LiveView::previewChanged);
    }
    // Both signals go out with null as well, so that bound views drop the former engine's values.
    // They come before refresh(), so during their handlers presentation_ still describes the
    // former engine.
    emit engineChanged();
    emit previewChanged();
    refresh();
}

// Collects in one place what the presentation needs, so that all its parts work from the same
// snapshot.
LiveFacts LiveView::facts() const {
    LiveFacts f;
    f.inputDevices = devices_.names();
    // Device names come from the list and not from the engine, so the microphones are offered
    // without one too.
    if (!engine_) return f;
    EngineController& e = *engine_;
    f.state = e.state();
    f.driverInstalled = e.driverInstalled();
    f.driverLoaded = e.driverLoaded();
    f.driverOutdated = e.driverOutdated();
    f.soundServerRunning = e.soundServerRunning();
    f.lastError = e.lastError();
    f.notice = e.notice();
    f.inputLevel = e.inputLevel();
    f.latencyMs = e.latencyMs();
    f.listeners = e.listeners();
    f.demoMode = e.demoMode();
    f.skipDemoWarning = e.skipDemoWarning();
    f.inputDevice = e.inputDevice();
    f.kindRaw = e.kindRaw();
    f.rtfLine = e.rtfLine();
    f.log = e.log();
    const CameraSyncController& camera = e.camera();
    f.cameraStatus = camera.status();
    f.cameraFailureText = camera.failureBrief();
    f.cameraFailureCommand = camera.failureCommand();
    f.cameraSetUpPrompts = camera.setUpPrompts();
    f.cameraInUse = camera.cameraInUse();
    // Only whether there is a picture goes into the facts. The picture itself travels through
    // previewChanged and previewImage(), so a new frame does not rebuild the presentation.
    f.hasPreview = !camera.previewImage().isNull();
    f.delayEnabled = camera.delayEnabled();
    return f;
}

void LiveView::refresh() {
    LivePresentation next = LivePresentation::of(facts(), flags_);
    // Each part is published only when it changed: the figures move with every captured buffer, and a list handed
    // to QML again rebuilds its rows.
    const bool figures = !(next.figures == presentation_.figures);
    const bool inputs = next.inputRows != presentation_.inputRows;
    const bool listeners = next.listenerRows != presentation_.listenerRows;
    const bool options = next.engineOptions != presentation_.engineOptions;
    const bool log = next.logText != presentation_.logText;
    // The comparisons must come before this move, which overwrites the old values and empties
    // next. The signals must come after it, so that a slot reading the getters finds the new
    // state.
    presentation_ = std::move(next);
    // Sent on each refresh, changed or not; it serves the fields that have no signal of their own.
    emit changed();
    if (figures) emit figuresChanged();
    if (inputs) emit inputRowsChanged();
    if (listeners) emit listenerRowsChanged();
    if (options) emit engineOptionsChanged();
    if (log) emit logChanged();
}

// The single way by which the setters here change flags_. They copy the flags, alter the copy and
// hand it in, so that related flags change with one refresh.
void LiveView::setFlags(const LiveFlags& flags) {
    const LiveFlags before = flags_;
    flags_ = flags;
    // Compares field by field: a flag added to LiveFlags must be added here too, or a change to it
    // alone would be stored without being shown.
    if (before.showDemoWarning == flags.showDemoWarning && before.dontWarnAgain == flags.dontWarnAgain &&
        before.demoLinkHover == flags.demoLinkHover && before.demoSpotlight == flags.demoSpotlight)
        return;
    // Refreshing first means that handlers of flagsChanged find a presentation that already
    // reflects the flags.
    refresh();
    emit flagsChanged();
}

void LiveView::setShowDemoWarning(bool shown) {
    LiveFlags next = flags_;
    next.showDemoWarning = shown;
    setFlags(next);
}

void LiveView::setDontWarnAgain(bool on) {
    LiveFlags next = flags_;
    next.dontWarnAgain = on;
    setFlags(next);
}

// Hovering the link lights the demo card as well. Leaving it puts the spotlight out at once,
// including one lit by a click whose timer is still running.
void LiveView::setDemoLinkHover(bool hovered) {
    LiveFlags next = flags_;
    next.demoLinkHover = hovered;
    next.demoSpotlight = hovered;
    setFlags(next);
}

// Together with demoShowsStarting() this splits the three kinds of demo content into two booleans;
// both false means that the camera has to be enabled.
bool LiveView::demoShowsPreview() const {
    return presentation_.demoContent == LivePresentation::DemoContent::preview;
}

bool LiveView::demoShowsStarting() const {
    return presentation_.demoContent == LivePresentation::DemoContent::starting;
}

QImage LiveView::previewImage() const {
    return engine_ ? engine_->camera().previewImage() : QImage();
}

// Read straight from the camera rather than from presentation_. With no engine the hold-back reads
// as on, and setting it has no effect.
bool LiveView::delayEnabled() const {
    return engine_ ? engine_->camera().delayEnabled() : true;
}

void LiveView::setDelayEnabled(bool on) {
    if (engine_) engine_->camera().setDelayEnabled(on);
}

// The map keys are the names by which the rows are read from outside, so renaming one breaks its
// readers without a compile error.
QVariantList LiveView::inputRows() const {
    QVariantList rows;
    for (const auto& row : presentation_.inputRows) {
        rows.append(QVariantMap{{QStringLiteral("name"), row.name},
                                {QStringLiteral("selected"), row.selected},
                                {QStringLiteral("status"), row.status}});
    }
    return rows;
}

// The kind is left out of the maps; an option is identified by its position, which must stay the
// one chooseEngine() looks up.
QVariantList LiveView::engineOptions() const {
    QVariantList rows;
    for (const auto& o : presentation_.engineOptions) {
        rows.append(QVariantMap{{QStringLiteral("title"), o.title},
                                {QStringLiteral("detail"), o.detail},
                                {QStringLiteral("marked"), o.marked},
                                {QStringLiteral("enabled"), o.enabled},
                                {QStringLiteral("titleColor"), o.titleColor},
                                {QStringLiteral("fill"), o.fill},
                                {QStringLiteral("stroke"), o.stroke}});
    }
    return rows;
}

// ---- fixed texts ----

QStringList LiveView::headlines() {
    // The order matters: presentTop() takes index 0 when not live and index 1 when live.
    return {QStringLiteral("Ready when you are."), QStringLiteral("You are speaking.")};
}

QString LiveView::kicker() const {
    return QStringLiteral("Live conversion");
}

QString LiveView::description() const {
    return QStringLiteral(
        "Your electrolarynx speech is converted and delivered to apps through the Vantorelle Microphone.");
}

QString LiveView::latencyLabel() const {
    return QStringLiteral("Latency");
}

QString LiveView::signalLabel() const {
    return QStringLiteral("Signal");
}

// Has the form of a four-digit latency figure, such as "1500 ms".
QString LiveView::latencyWidest() const {
    return QStringLiteral("0000 ms");
}

// No signal text is longer for levels from 0 up, because presentTop() caps the level at 1.
QString LiveView::signalWidest() const {
    return QStringLiteral("100%");
}

QString LiveView::speakingAsLabel() const {
    return QStringLiteral("Speaking as");
}

QString LiveView::demoCardText() const {
    return QStringLiteral(
        "This is what people hear when they choose the Vantorelle microphone, and what they see when they choose the "
        "Vantorelle camera.");
}

QString LiveView::startingCameraText() const {
    return QStringLiteral("Starting the camera…");
}

QString LiveView::enableCameraText() const {
    return QStringLiteral("Enable the Vantorelle camera to see the video side of this too.");
}

QString LiveView::holdBackTitle() const {
    return QStringLiteral("Hold video back to match my voice");
}

// The entries carry no keys, so their order is all that tells title, paragraphs, checkbox and
// buttons apart. Insert or move one only together with the code that reads the list.
QStringList LiveView::sheetTexts() const {
    return {
        QStringLiteral("Live demo"),
        QStringLiteral("Made for listening, not for talking"),
        QStringLiteral("This plays your converted voice out loud, and shows your video the way the Vantorelle camera "
                       "sends it — so you get exactly what someone on a call receives when they choose the Vantorelle "
                       "microphone and camera."),
        QStringLiteral("Through open speakers, the converted voice is picked up by the microphone and converted again, "
                       "so both you and your listener hear echo. Headphones avoid this."),
        QStringLiteral("On a real call, leave this off: the other side already hears the converted voice, and you only "
                       "need to hear them."),
        QStringLiteral("Use it to try a voice, to check the video timing, or to show someone how you come across."),
        QStringLiteral("Do not show this warning again"),
        QStringLiteral("Cancel"),
        QStringLiteral("Start live demo"),
    };
}

QString LiveView::inputKicker() const {
    return QStringLiteral("Input — where you speak");
}

QString LiveView::listenersKicker() const {
    return QStringLiteral("Who is listening");
}

QString LiveView::noListenersText() const {
    return QStringLiteral("No app is using the microphone");
}

QString LiveView::listeningText() const {
    return QStringLiteral("Listening ✓");
}

QString LiveView::engineKicker() const {
    return QStringLiteral("Engine");
}

QString LiveView::engineNote() const {
    return QStringLiteral(
        "Each engine suits some voices and some speakers better than others. You can try each one with Live demo and "
        "go with the one that sounds right to you.");
}

QString LiveView::logLabel() const {
    return QStringLiteral("Engine log");
}

// ---- actions ----

void LiveView::toggleActivation() {
    if (!engine_) return;
    // Anything but stopped leads to stop(), so pressing during loading calls off the start.
    if (engine_->state() == EngineState::stopped) {
        engine_->start();
    } else {
        engine_->stop();
    }
}

// Follows the action stored with the card last shown, so the click does what the status text
// offered even if the engine has changed since.
void LiveView::microphoneRowTapped() {
    switch (presentation_.microphoneTap) {
        case MicrophoneTap::install:
            updateMicrophone();
            break;
        case MicrophoneTap::restartAudio:
            restartAudioDaemon();
            break;
        case MicrophoneTap::none:
            break;
    }
}

void LiveView::updateMicrophone() {
    // The one engine action with a fallback: without an engine the driver is installed directly,
    // so the Install and Update offers still work.
    if (engine_)
        engine_->installMicrophone();
    else
        installDriver();
}

void LiveView::retryCamera() {
    if (engine_) engine_->camera().retry();
}

void LiveView::openCameraSettings() {
    if (engine_) engine_->camera().setUpVideoDevice();
}

void LiveView::copyToClipboard(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

// One button with two meanings, told apart by what was last presented: Retry after a failure, Set
// Up otherwise.
void LiveView::cameraButtonTapped() {
    if (presentation_.cameraRetries) {
        retryCamera();
    } else {
        openCameraSettings();
    }
}

void LiveView::demoToggleSet(bool on) {
    if (!engine_) return;
    // Only switching on can need the warning; switching off goes straight through.
    if (on && !engine_->skipDemoWarning()) {
        // The switch, bound to the engine's demoMode, stays off until the sheet is confirmed.
        setShowDemoWarning(true);
        return;
    }
    engine_->setMonitoring(on);
}

// Switches the demo only while the engine is live, but lights the demo card in any state, which
// shows a user who has yet to activate where the demo is.
void LiveView::demoLinkTapped() {
    if (!engine_) return;
    if (engine_->state() == EngineState::live) {
        if (engine_->demoMode()) {
            engine_->setMonitoring(false);
        } else if (engine_->skipDemoWarning()) {
            engine_->setMonitoring(true);
        } else {
            setShowDemoWarning(true);
        }
    }
    // This copy must be taken after setShowDemoWarning(): an earlier one would hold
    // showDemoWarning as false and close the sheet just opened.
    LiveFlags next = flags_;
    next.demoSpotlight = true;
    setFlags(next);
    // Each use schedules its own clearing; the timer belongs to this screen and goes with it.
    QTimer::singleShot(kSpotlightMilliseconds, this, &LiveView::clearSpotlight);
}

void LiveView::clearSpotlight() {
    // While the pointer rests on the link the spotlight stays; setDemoLinkHover(false) puts it out
    // later.
    if (flags_.demoLinkHover) return;
    LiveFlags next = flags_;
    next.demoSpotlight = false;
    setFlags(next);
}

// The sheet's confirmation, which switches the demo on without passing demoToggleSet() and its
// warning again.
void LiveView::startLiveDemo() {
    if (!engine_) return;
    // The tick counts only on confirming, and it can only turn the warning off: an empty box
    // leaves the engine's stored setting as it is.
    if (flags_.dontWarnAgain) engine_->setSkipDemoWarning(true);
    setShowDemoWarning(false);
    engine_->setMonitoring(true);
}

// Leaves monitoring alone, so the demo stays as it was, and does not store a ticked "Do not show
// this warning again".
void LiveView::cancelDemoWarning() {
    setShowDemoWarning(false);
}

// Passed on in any engine state, unlike the choice of engine, which has to wait until it is
// stopped.
void LiveView::chooseInput(const QString& name) {
    if (engine_) engine_->switchInput(name);
}

void LiveView::chooseEngine(int index) {
    // Asks the engine itself rather than the enabled flag of the option, which dates from the last
    // refresh.
    if (!engine_ || engine_->state() != EngineState::stopped) return;
    // Negative indexes must be turned away here, since the cast to size_t below would make -1 a
    // huge position.
    if (index < 0 || index >= static_cast<int>(presentation_.engineOptions.size())) return;
    engine_->setKindRaw(presentation_.engineOptions[static_cast<size_t>(index)].kind);
}

}  // namespace vantorelle
