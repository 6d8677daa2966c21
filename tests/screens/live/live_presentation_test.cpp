// The Live screen's tables: what LivePresentation shows for each set of engine and camera facts and view flags, and
// what the voice picker shows. One table per part of the screen; each row names itself in a failure.

#include <gtest/gtest.h>

#include "app/design/design_tokens.h"
#include "screens/live/live_view.h"
#include "screens/live/voice_dropdown.h"

namespace vantorelle {
namespace {

using Status = CameraSyncController::Status;
using State = EngineState;

// Expected fill wherever nothing is highlighted. QColor compares its components as well as its
// alpha, so a fully transparent colour with other red, green or blue values would not equal this
// one.
const QColor kClear(Qt::transparent);

// Builds expected tints from the same design tokens the screen uses, so a new accent colour needs
// no edit here. The tables use 0.05 for a highlighted card and 0.1 for the spotlit demo row.
QColor accentAt(double opacity) {
    return DS::withOpacity(DS::accent(), opacity);
}

// Baseline for the tests that aren't about the driver: installed and loaded, in the given state,
// with every other fact at its LiveFacts default. Tests lean on those defaults, for example no
// latency, no devices and an enabled delay, so changing a default in LiveFacts can fail rows that
// never mention it.
LiveFacts loaded(State state = State::stopped) {
    LiveFacts f;
    f.state = state;
    f.driverInstalled = true;
    f.driverLoaded = true;
    return f;
}

// Headline, title, spinner, dot and fill are expected to depend on the state alone, while the
// button's enabled flag depends on the driver alone. That is why the live row appears twice with
// identical looks and a different loaded value.
TEST(LivePresentation, TheTopOfTheMainColumnFollowsTheState) {
    const struct {
        State state;
        bool loaded;
        const char* headline;
        const char* title;
        bool spinner, pulses;
        double dot;
        QColor fill;
    } rows[] = {
        {State::stopped, true, "Ready when you are.", "Activate", false, false, 0.9, kClear},
        {State::loading, true, "Ready when you are.", "Warming up…", true, false, 0.9, kClear},
        {State::live, true, "You are speaking.", "Deactivate", false, true, 1.0, DS::teal50()},
        // Not loaded: disabled in every state, also while live (Deactivate is then the widget's).
        {State::live, false, "You are speaking.", "Deactivate", false, true, 1.0, DS::teal50()},
        {State::stopped, false, "Ready when you are.", "Activate", false, false, 0.9, kClear},
    };
    // Rows share titles, so the trace adds the loaded flag to tell the two Activate and the two
    // Deactivate rows apart in a failure.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title + std::string(row.loaded ? " loaded" : " not loaded"));
        LiveFacts f = loaded(row.state);
        // Overrides the baseline, which has the driver loaded, so the not-loaded rows differ from
        // their twins in this one fact.
        f.driverLoaded = row.loaded;
        const auto p = LivePresentation::of(f, {});
        // The expected texts hold characters outside ASCII, such as the ellipsis in "Warming up…",
        // so the byte literals are decoded as UTF-8 before comparing.
        EXPECT_EQ(p.headline, QString::fromUtf8(row.headline));
        EXPECT_EQ(p.activateTitle, QString::fromUtf8(row.title));
        EXPECT_EQ(p.activateSpinner, row.spinner);
        EXPECT_EQ(p.dotPulses, row.pulses);
        // An exact comparison of doubles, which holds as long as the opacity is set from the same
        // literal. A value reached by arithmetic could differ in its last bits and fail here.
        EXPECT_EQ(p.dotOpacity, row.dot);
        EXPECT_EQ(p.activateFill, row.fill);
        EXPECT_EQ(p.activateEnabled, row.loaded);
        // The meter follows the state and ignores the driver: the live row without a loaded driver
        // still expects it active.
        EXPECT_EQ(p.figures.meterActive, row.state == State::live);
    }
}

// The signal is cut to a whole percent, not rounded: 0.456 gives 45% and 0.999 gives 99%. Levels
// above 1 are capped, so 3.5 reads 100%. While live, a missing latency shows an ellipsis for a
// figure still to come; the dash is kept for the states that are not live.
TEST(LivePresentation, FiguresShowOnlyWhileLive) {
    const struct {
        State state;
        std::optional<int> latency;
        float level;
        const char* latencyText;
        const char* signalText;
    } rows[] = {
        {State::live, std::nullopt, 0.0f, "…", "0%"},
        {State::live, 480, 0.456f, "480 ms", "45%"},
        {State::live, 1500, 1.0f, "1500 ms", "100%"},
        {State::live, 530, 3.5f, "530 ms", "100%"},
        {State::live, 530, 0.999f, "530 ms", "99%"},
        // A latency kept from before still reads as a dash when not live.
        {State::stopped, 480, 0.5f, "—", "—"},
        {State::loading, 480, 0.5f, "—", "—"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.latencyText) + " / " + row.signalText);
        LiveFacts f = loaded(row.state);
        // Latency and level are set in every state, so the stopped and loading rows prove that the
        // state hides them, not that they were absent.
        f.latencyMs = row.latency;
        f.inputLevel = row.level;
        const auto figures = LivePresentation::of(f, {}).figures;
        EXPECT_EQ(figures.latency, QString::fromUtf8(row.latencyText));
        EXPECT_EQ(figures.signal, QString::fromUtf8(row.signalText));
    }
}

// Both texts share one message line, told apart by colour: grey for a notice, teal for an error.
TEST(LivePresentation, AnErrorHidesANotice) {
    LiveFacts f = loaded();
    f.notice = QStringLiteral("Now listening on USB");
    auto p = LivePresentation::of(f, {});
    EXPECT_EQ(p.message, QStringLiteral("Now listening on USB"));
    EXPECT_EQ(p.messageColor, DS::grey500());
    // The notice is still set at this point, so the next check proves that the error takes
    // precedence. The markup in the text must come through unchanged, neither escaped nor
    // stripped.
    f.lastError = QStringLiteral("Couldn't start audio: <b>no</b>");
    p = LivePresentation::of(f, {});
    EXPECT_EQ(p.message, QStringLiteral("Couldn't start audio: <b>no</b>"));
    EXPECT_EQ(p.messageColor, DS::teal800());
    // Starts again from the baseline to drop both texts, which must leave the message empty.
    f = loaded();
    EXPECT_TRUE(LivePresentation::of(f, {}).message.isEmpty());
}

// The status line is settled in order: not installed, then not loaded, then outdated, then the
// engine state. The button follows its own rule: an outdated driver swaps the badge for Update
// even when the line is still about loading, as the third row shows.
TEST(LivePresentation, MicrophoneCard) {
    const QStringList app{QStringLiteral("Zoom")};
    const struct {
        bool installed, loaded, outdated;
        State state;
        QStringList listeners;
        // Listeners and the demo count only while live: the loading row has both set and still
        // expects the idle line, the plain icon and no pulse.
        bool demo;
        const char* status;
        const char* badge;  // empty: the Update button instead
        MicrophoneTap tap;
        const char* icon;
        bool pulses, highlighted;
    } rows[] = {
        {false,
         false,
         false,
         State::stopped,
         {},
         false,
         "Not installed — click to add it",
         "INSTALL",
         MicrophoneTap::install,
         "mic",
         false,
         false},
        {true,
         false,
         false,
         State::stopped,
         {},
         false,
         "Installed, but the sound server didn't load it — click to load it",
         "LOAD",
         MicrophoneTap::restartAudio,
         "mic",
         false,
         false},
        // Not loaded and outdated: the not-loaded line, the Update button, and a click restarts the audio.
        {true,
         false,
         true,
         State::stopped,
         {},
         false,
         "Installed, but the sound server didn't load it — click to load it",
         "",
         MicrophoneTap::restartAudio,
         "mic",
         false,
         false},
        // Loaded and outdated: a click on the card does nothing.
        {true,
         true,
         true,
         State::stopped,
         {},
         false,
         "An update is available for the microphone",
         "",
         MicrophoneTap::none,
         "mic",
         false,
         false},
        {true,
         true,
         false,
         State::stopped,
         {},
         false,
         "Installed · idle until you start",
         "READY",
         MicrophoneTap::none,
         "mic",
         false,
         false},
        {true, true, false, State::loading, app, true, "Installed · idle until you start", "READY", MicrophoneTap::none,
         "mic", false, false},
        {true,
         true,
         false,
         State::live,
         {},
         false,
         "Installed · live",
         "LIVE",
         MicrophoneTap::none,
         "mic",
         false,
         true},
        {true,
         true,
         false,
         State::live,
         {},
         true,
         "Installed · live demo is listening",
         "LIVE",
         MicrophoneTap::none,
         "mic.fill",
         true,
         true},
        // Listeners win over the demo.
        {true, true, false, State::live, app, true, "Installed · an app is listening", "LIVE", MicrophoneTap::none,
         "mic.fill", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // Uses plain LiveFacts, not the loaded baseline, because each row sets the driver facts
        // itself. The sound server keeps its default, which the "didn't load it" rows need to be
        // running.
        LiveFacts f;
        f.driverInstalled = row.installed;
        f.driverLoaded = row.loaded;
        f.driverOutdated = row.outdated;
        f.state = row.state;
        f.listeners = row.listeners;
        f.demoMode = row.demo;
        const auto p = LivePresentation::of(f, {});
        const LiveCard& card = p.microphone;
        EXPECT_EQ(card.title, QStringLiteral("Vantorelle Microphone"));
        EXPECT_EQ(card.status, QString::fromUtf8(row.status));
        EXPECT_EQ(card.badge, QString::fromUtf8(row.badge));
        // Tests the first character of the badge: an empty literal starts with its terminator, so
        // the row expects the Update button. Any other badge expects no button, which makes the
        // two mutually exclusive.
        EXPECT_EQ(card.button, *row.badge ? QString() : QStringLiteral("Update"));
        EXPECT_EQ(p.microphoneTap, row.tap);
        EXPECT_EQ(card.icon, QString::fromUtf8(row.icon));
        EXPECT_EQ(card.iconPulses, row.pulses);
        // The icon colour follows the state, not the listeners: a live card nobody listens to is
        // teal but doesn't pulse.
        EXPECT_EQ(card.iconColor, row.state == State::live ? DS::teal700() : DS::grey500());
        EXPECT_EQ(card.fill, row.highlighted ? accentAt(0.05) : kClear);
        EXPECT_EQ(card.stroke, row.highlighted ? DS::teal200() : DS::hairline());
    }
}

// With no sound server at all there is nothing to load the microphone into: the card says that, not that the server
// did not load it.
TEST(LivePresentation, MicrophoneCardWithoutASoundServer) {
    // The driver stays installed but is not loaded, the same facts that otherwise give the "didn't
    // load it" line. Stopping the sound server is what changes the wording.
    LiveFacts f = loaded();
    f.driverLoaded = false;
    f.soundServerRunning = false;
    EXPECT_EQ(LivePresentation::of(f, {}).microphone.status, QStringLiteral("Installed · no sound server is running"));
    // The server is still down here, so this checks the order of the two cases: a missing driver
    // is reported ahead of a missing server.
    f.driverInstalled = false;
    EXPECT_EQ(LivePresentation::of(f, {}).microphone.status, QStringLiteral("Not installed — click to add it"));
}

// While syncing, the line depends on whether an app uses the camera: in use, it gives the delay;
// otherwise it names the live demo, though no row turns the demo on. A missing latency reads as 0
// ms, and a failure without a text leaves the line empty but keeps Retry.
TEST(LivePresentation, CameraCard) {
    const struct {
        Status status;
        QString failure;
        bool inUse;
        std::optional<int> latency;
        QString line;
        const char* badge;
        const char* button;
        bool spinner;
    } rows[] = {
        {Status::notInstalled, {}, false, {}, QStringLiteral("Lip-sync video — enabling…"), "", "", true},
        {Status::awaitingApproval,
         {},
         false,
         {},
         QStringLiteral("Needs its camera device · Set Up asks for an administrator's password"),
         "",
         "Set Up",
         false},
        {Status::installed,
         {},
         false,
         {},
         QStringLiteral("Ready · choose “Vantorelle Camera” in your call app"),
         "READY",
         "",
         false},
        {Status::installed,
         {},
         true,
         {},
         QStringLiteral("Ready · choose “Vantorelle Camera” in your call app"),
         "IN USE",
         "",
         false},
        {Status::syncing,
         {},
         true,
         530,
         QStringLiteral("Sending video held back 530 ms to match your voice"),
         "IN USE",
         "",
         false},
        {Status::syncing,
         {},
         true,
         {},
         QStringLiteral("Sending video held back 0 ms to match your voice"),
         "IN USE",
         "",
         false},
        {Status::syncing, {}, false, 530, QStringLiteral("Running for the live demo"), "READY", "", false},
        {Status::failed,
         QStringLiteral("no camera available (check camera permission)"),
         false,
         {},
         QStringLiteral("no camera available (check camera permission)"),
         "",
         "Retry",
         false},
        {Status::failed, QString(), false, {}, QString(), "", "Retry", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line.toStdString());
        // The engine is live in every row, so the card's differences come from the camera facts
        // alone.
        LiveFacts f = loaded(State::live);
        f.cameraStatus = row.status;
        f.cameraFailureText = row.failure;
        f.cameraInUse = row.inUse;
        f.latencyMs = row.latency;
        const auto p = LivePresentation::of(f, {});
        const LiveCard& card = p.camera;
        EXPECT_EQ(card.status, row.line);
        EXPECT_EQ(card.badge, QString::fromUtf8(row.badge));
        EXPECT_EQ(card.button, QString::fromUtf8(row.button));
        EXPECT_EQ(card.spinner, row.spinner);
        // Set Up and Retry are both shown through the card's button, so this flag has to tell them
        // apart: it is true for a failed camera and false while approval is awaited.
        EXPECT_EQ(p.cameraRetries, row.status == Status::failed);
        // The highlight follows syncing, not use: an installed camera that is in use has the IN
        // USE badge but keeps the plain icon, clear fill and hairline.
        const bool syncing = row.status == Status::syncing;
        EXPECT_EQ(card.icon, syncing ? QStringLiteral("video.fill") : QStringLiteral("video"));
        EXPECT_EQ(card.iconColor, syncing ? DS::teal700() : DS::grey500());
        EXPECT_FALSE(card.iconPulses);
        EXPECT_EQ(card.fill, syncing ? accentAt(0.05) : kClear);
        EXPECT_EQ(card.stroke, syncing ? DS::teal200() : DS::hairline());
    }
}

// A spotlight overrides the demo's own look: with both on, the row takes the 0.1 fill and the
// 2-wide accent border instead of the 0.05 fill and teal border. Without a spotlight, a stopped
// engine dims the row to 0.6, even when the demo is on and its switch is usable.
TEST(LivePresentation, DemoRow) {
    const struct {
        State state;
        bool demo, spotlight, syncing;
        const char* line;
        QColor fill, stroke;
        double width, glow, opacity;
        // True when the engine is live or the demo is already on. The spotlight has no part in it.
        bool switchEnabled;
    } rows[] = {
        {State::stopped, false, false, false, "Hear and see exactly what the other side gets", kClear, DS::hairline(),
         1, 0, 0.6, false},
        // Spotlit while stopped: full opacity, accent border and glow; the switch stays disabled.
        {State::stopped, false, true, false, "Hear and see exactly what the other side gets", accentAt(0.1),
         DS::accent(), 2, 0.35, 1, false},
        {State::live, false, false, false, "Hear and see exactly what the other side gets", kClear, DS::hairline(), 1,
         0, 1, true},
        {State::live, true, false, false, "Playing what callers hear", accentAt(0.05), DS::teal200(), 1, 0, 1, true},
        {State::live, true, false, true, "Playing what callers hear, and showing what they see", accentAt(0.05),
         DS::teal200(), 1, 0, 1, true},
        {State::live, true, true, true, "Playing what callers hear, and showing what they see", accentAt(0.1),
         DS::accent(), 2, 0.35, 1, true},
        // A demo confirmed after the engine stopped: its switch stays usable, so it can be turned off.
        {State::stopped, true, false, false, "Playing what callers hear", accentAt(0.05), DS::teal200(), 1, 0, 0.6,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.line) + (row.spotlight ? " spotlit" : ""));
        LiveFacts f = loaded(row.state);
        f.demoMode = row.demo;
        // Installed stands for a camera that is ready but sends no video, so the line leaves out
        // "showing what they see".
        f.cameraStatus = row.syncing ? Status::syncing : Status::installed;
        LiveFlags flags;
        flags.demoSpotlight = row.spotlight;
        const auto p = LivePresentation::of(f, flags);
        const LiveCard& card = p.demo;
        EXPECT_EQ(card.status, QString::fromUtf8(row.line));
        EXPECT_EQ(card.icon, QStringLiteral("speaker.wave.2"));
        // Follows the demo switch, not the engine: grey while live with the demo off, teal while
        // stopped with it on.
        EXPECT_EQ(card.iconColor, row.demo ? DS::teal700() : DS::grey500());
        EXPECT_EQ(card.fill, row.fill);
        EXPECT_EQ(card.stroke, row.stroke);
        EXPECT_EQ(card.strokeWidth, row.width);
        EXPECT_EQ(card.glowOpacity, row.glow);
        EXPECT_EQ(card.opacity, row.opacity);
        EXPECT_EQ(p.demoSwitchOn, row.demo);
        EXPECT_EQ(p.demoSwitchEnabled, row.switchEnabled);
        EXPECT_EQ(p.demoCardShown, row.demo);
    }
}

// Without a preview, a camera that is installed or syncing only needs time, so the card says it is
// starting. The remaining statuses need the user to enable the camera first.
TEST(LivePresentation, DemoCardAndSheetTexts) {
    using Content = LivePresentation::DemoContent;
    const struct {
        bool preview;
        Status status;
        Content content;
    } rows[] = {
        {true, Status::syncing, Content::preview},
        // The preview decides first, whatever the status.
        {true, Status::failed, Content::preview},
        {false, Status::installed, Content::starting},
        {false, Status::syncing, Content::starting},
        {false, Status::awaitingApproval, Content::enableCamera},
        {false, Status::failed, Content::enableCamera},
        {false, Status::notInstalled, Content::enableCamera},
    };
    for (const auto& row : rows) {
        // Packs both inputs into one number: the units digit is the preview flag and the rest is
        // the status value. A status with value 2 and a preview gives 21.
        SCOPED_TRACE(static_cast<int>(row.status) * 10 + row.preview);
        LiveFacts f = loaded(State::live);
        f.demoMode = true;
        f.hasPreview = row.preview;
        f.cameraStatus = row.status;
        EXPECT_EQ(LivePresentation::of(f, {}).demoContent, row.content);
    }

    // The demo is off in these facts, so the texts are expected whether or not the card is shown.
    LiveFacts f = loaded(State::live);
    auto p = LivePresentation::of(f, {});
    // One missing latency has two fallbacks: the caption says 0 ms, while the bullet below gives
    // the general figure of about 400 ms. Once a latency is known, both show it.
    EXPECT_EQ(p.holdBackCaption, QStringLiteral("On — video is 0 ms behind, so your lips match the words people hear. "
                                                "This is what the Vantorelle camera provides."));
    EXPECT_TRUE(p.latencyBullet.startsWith(QStringLiteral("Conversion takes about 400 ms. Hearing your own voice")));
    f.latencyMs = 530;
    p = LivePresentation::of(f, {});
    EXPECT_TRUE(p.holdBackCaption.startsWith(QStringLiteral("On — video is 530 ms behind")));
    EXPECT_TRUE(p.latencyBullet.startsWith(QStringLiteral("Conversion takes about 530 ms.")));
    // The latency of 530 stays set, but the Off text has no figure in it, because the video is not
    // held back.
    f.delayEnabled = false;
    EXPECT_EQ(LivePresentation::of(f, {}).holdBackCaption,
              QStringLiteral("Off — video is live, so your lips run ahead of the converted voice. This is what an "
                             "ordinary camera looks like."));
}

// An empty choice marks the first device. A named device that is not in the list marks none, so
// the screen doesn't present another microphone as the chosen one.
TEST(LivePresentation, InputMarks) {
    const QStringList devices{QStringLiteral("Built-in"), QStringLiteral("USB <i>Mic</i>")};
    const struct {
        QString chosen;
        std::vector<bool> marks;
    } rows[] = {
        {QString(), {true, false}},
        {QStringLiteral("USB <i>Mic</i>"), {false, true}},
        {QStringLiteral("Gone"), {false, false}},
        // Names match exactly: a case difference is another device.
        {QStringLiteral("built-in"), {false, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        LiveFacts f = loaded();
        f.inputDevices = devices;
        f.inputDevice = row.chosen;
        const auto p = LivePresentation::of(f, {});
        // Stops the test on a wrong row count, because the loop below indexes both rows and would
        // otherwise read past the end.
        ASSERT_EQ(p.inputRows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // Rows keep the order of the device list, and names pass through with their markup
            // intact. The cast turns the unsigned counter into the signed index that the Qt list
            // takes.
            EXPECT_EQ(p.inputRows[i].name, devices[static_cast<qsizetype>(i)]);
            EXPECT_EQ(p.inputRows[i].selected, row.marks[i]);
            EXPECT_EQ(p.inputRows[i].status, row.marks[i] ? QStringLiteral("Selected") : QStringLiteral("Available"));
        }
    }
    // With no devices, an empty choice has no first entry to fall back on, so there must be no
    // rows at all.
    EXPECT_TRUE(LivePresentation::of(loaded(), {}).inputRows.empty());
}

// The link text depends on the state and the demo together: before the engine is live it tells the
// user to activate first. The hint about the call app needs the live state alone.
TEST(LivePresentation, ListenersLinkAndLog) {
    const struct {
        State state;
        bool demo;
        const char* hint;
        const char* link;
        const char* symbol;
    } rows[] = {
        {State::stopped, false, "", "Activate, then turn on Live demo to hear them", "speaker.wave.2"},
        {State::loading, false, "", "Activate, then turn on Live demo to hear them", "speaker.wave.2"},
        {State::live, false, "Select Vantorelle in your call app", "Turn on Live demo to hear them", "speaker.wave.2"},
        {State::live, true, "Select Vantorelle in your call app", "Live demo is on — click to turn it off",
         "speaker.wave.2.fill"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        LiveFacts f = loaded(row.state);
        f.demoMode = row.demo;
        const auto p = LivePresentation::of(f, {});
        EXPECT_EQ(p.listenerHint, QString::fromUtf8(row.hint));
        EXPECT_EQ(p.linkText, QString::fromUtf8(row.link));
        EXPECT_EQ(p.linkSymbol, QString::fromUtf8(row.symbol));
        EXPECT_FALSE(p.linkUnderlined);
    }
    // Hover alone underlines the link, here with the engine stopped. The rows above check the
    // opposite, with default flags.
    LiveFlags hovered;
    hovered.demoLinkHover = true;
    EXPECT_TRUE(LivePresentation::of(loaded(), hovered).linkUnderlined);

    // An empty log gets a placeholder, while an empty rtf line stays empty.
    LiveFacts f = loaded();
    EXPECT_EQ(LivePresentation::of(f, {}).logText, QStringLiteral("No output yet."));
    EXPECT_TRUE(LivePresentation::of(f, {}).rtfLine.isEmpty());
    f.log = QStringLiteral("<b>native</b> engine stopped\n");
    f.rtfLine = QStringLiteral("rtf 0.42 (native)");
    // The engine is stopped here, yet the listener rows must still come through unchanged. This
    // differs from the microphone card, which mentions listeners only while live.
    f.listeners = {QStringLiteral("<b>Zoom</b>"), QStringLiteral("App 4242")};
    const auto p = LivePresentation::of(f, {});
    // The log must match to the last character, including its trailing newline and its markup.
    EXPECT_EQ(p.logText, f.log);
    EXPECT_EQ(p.rtfLine, f.rtfLine);
    EXPECT_EQ(p.listenerRows, f.listeners);
}

// The mark comes from the stored kind and the enabled flag from the state, independently of each
// other. An unknown or empty kind marks neither option; there is no fallback to a default engine.
TEST(LivePresentation, EngineOptions) {
    const struct {
        const char* stored;
        State state;
        bool nativeMarked, freevcMarked, enabled;
    } rows[] = {
        {"native", State::stopped, true, false, true},
        {"freevc", State::stopped, false, true, true},
        {"turbo", State::stopped, false, false, true},
        {"", State::stopped, false, false, true},
        // Dimmed and inert while loading or live, the stored one still marked.
        {"freevc", State::loading, false, true, false},
        {"native", State::live, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.stored) + " " + std::to_string(static_cast<int>(row.state)));
        LiveFacts f = loaded(row.state);
        f.kindRaw = QString::fromUtf8(row.stored);
        const auto options = LivePresentation::of(f, {}).engineOptions;
        // The order of the options is part of the contract: native first, then freevc. The marks
        // array below relies on it.
        EXPECT_EQ(options[0].kind, QStringLiteral("native"));
        EXPECT_EQ(options[0].title, QStringLiteral("Fast and loose"));
        EXPECT_EQ(options[1].kind, QStringLiteral("freevc"));
        EXPECT_EQ(options[1].detail,
                  QStringLiteral("More intelligible (1500 ms latency), but worse at voice cloning, for now."));
        const bool marks[] = {row.nativeMarked, row.freevcMarked};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(options[i].marked, marks[i]);
            EXPECT_EQ(options[i].enabled, row.enabled);
            // Looks follow the mark and not the enabled flag, so the stored option keeps its
            // accent border and teal fill while the engine runs.
            EXPECT_EQ(options[i].fill, marks[i] ? DS::teal50() : kClear);
            EXPECT_EQ(options[i].stroke, marks[i] ? DS::accent() : DS::grey300());
            EXPECT_EQ(options[i].titleColor, marks[i] ? DS::teal800() : DS::ink());
        }
    }
}

// The closed control shows the name of the stored voice if the list has it, and otherwise a text
// made from the identifier with each word capitalised, so "old voice" becomes "Old Voice". Being
// open changes the looks but not the text or the marks.
TEST(VoiceDropdownPresentation, MarksTheStoredVoiceAndDimsUnlessStopped) {
    const QList<Voice> voices{{QStringLiteral("mavik"), QStringLiteral("Mavik"), {}, {}},
                              {QStringLiteral("voice-1a2b3c4d"), QStringLiteral("<b>Anna</b>"), {}, {}}};
    // Fault mended: a voice built here showed as its identifier ("Voice-1a2b3c4d"), not the name the user gave it.
    const struct {
        QString stored;
        State state;
        bool open;
        const char* text;
        int marked;  // -1: none
        double opacity;
    } rows[] = {
        {QStringLiteral("mavik"), State::stopped, false, "Mavik", 0, 1},
        {QStringLiteral("voice-1a2b3c4d"), State::stopped, true, "<b>Anna</b>", 1, 1},
        // A stored voice the bank no longer lists: its identifier shown, no row marked.
        {QStringLiteral("old voice"), State::stopped, false, "Old Voice", -1, 1},
        {QStringLiteral("mavik"), State::loading, false, "Mavik", 0, 0.55},
        {QStringLiteral("mavik"), State::live, true, "Mavik", 0, 0.55},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto p = VoiceDropdownPresentation::of(row.stored, row.state, voices, row.open);
        EXPECT_EQ(p.text, QString::fromUtf8(row.text));
        // The voice can be changed only while the engine is stopped; loading and live both disable
        // the control and dim it to 0.55.
        EXPECT_EQ(p.enabled, row.state == State::stopped);
        EXPECT_EQ(p.opacity, row.opacity);
        // Follows the open flag even when the control is disabled: the live row is open and still
        // expects the turned chevron, the fill and the accent border.
        EXPECT_EQ(p.chevronRotation, row.open ? 180 : 0);
        EXPECT_EQ(p.fill, row.open ? DS::teal50() : kClear);
        EXPECT_EQ(p.stroke, row.open ? DS::accent() : DS::grey300());
        ASSERT_EQ(p.rows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // A marked value of -1 equals neither index, so both rows must then be unmarked.
            EXPECT_EQ(p.rows[i].marked, static_cast<int>(i) == row.marked);
            // Compares with the row's own mark, which the line before has just checked against the
            // table.
            EXPECT_EQ(p.rows[i].nameColor, p.rows[i].marked ? DS::teal800() : DS::ink());
        }
        EXPECT_EQ(p.rows[1].name, QStringLiteral("<b>Anna</b>"));
        // A hairline between rows, none after the last.
        EXPECT_TRUE(p.rows[0].divider);
        EXPECT_FALSE(p.rows[1].divider);
    }
    // A list of one: its row is both first and last, so the last-row rule wins and there is no
    // divider.
    const auto single = VoiceDropdownPresentation::of(QStringLiteral("mavik"), State::stopped, {voices[0]}, true);
    ASSERT_EQ(single.rows.size(), 1u);
    EXPECT_FALSE(single.rows[0].divider);
    // With no voices at all, the name can only come from the stored identifier, so "mavik" still
    // reads "Mavik" and the list is empty.
    const auto empty = VoiceDropdownPresentation::of(QStringLiteral("mavik"), State::stopped, {}, false);
    EXPECT_EQ(empty.text, QStringLiteral("Mavik"));
    EXPECT_TRUE(empty.rows.empty());
}

}  // namespace
}  // namespace vantorelle
