/*
 * Turns the engine controller's state into checkmarks, row marks and messages around the guide's
 * fixed texts. The constructor builds six steps and one row per call app; after that their number
 * and order stay as they are. Each change of the controller leads to refresh(), which copies the
 * state into live_, updates steps and rows from that one copy and emits changed() for the rest.
 * The rules themselves are static functions of a Live or of names, so they need no view or engine.
 * Which row is open is separate: it lives in expanded_, and the rows ask the guide for it.
 */
#include "screens/guide/guide_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>

#include "app/design/design_tokens.h"
#include "platform/desktop/desktop.h"
#include "practice/upload_service.h"
#include "screens/guide/guide_config.h"

namespace vantorelle {

namespace {

using Status = CameraSyncController::Status;

// The strings are UTF-8 and hold arrows and dots outside Latin-1, so they go through
// QString::fromUtf8(). `name` is also the key that toggle() and open() compare, so it has to be
// unique, and its last word is what appListens() looks for.
struct CallApp {
    const char* name;
    const char* howTo;
    const char* helpUrl;
};

// The call apps people use here, in the order the guide lists them: desktop programs for Linux, or the browser
// versions where the maker has none. The sound server lists our source as "Vantorelle Microphone", so the steps name
// it so. The help pages are build configuration.
constexpr CallApp kCallApps[] = {
    {"Zoom",
     "Settings → Audio → Microphone: Vantorelle Microphone. For video, Settings → Video → Camera: Vantorelle Camera. "
     "In a meeting the ^ arrows next to Mute and Stop Video switch both.",
     kZoomHelpUrl},
    {"Google Meet",
     "In your browser, allow the microphone and camera when Meet asks. In the meeting, More options (⋮) → Settings → "
     "Audio → Microphone: Vantorelle Microphone, then Video → Camera: Vantorelle Camera.",
     kGoogleMeetHelpUrl},
    {"Microsoft Teams",
     "In your browser, at teams.microsoft.com, allow the microphone and camera when Teams asks. Then ··· next to your "
     "profile → Settings → Devices → Microphone: Vantorelle Microphone, Camera: Vantorelle Camera.",
     kTeamsHelpUrl},
    {"Discord",
     "User Settings (the gear beside your name) → Voice & Video → Input Device: Vantorelle Microphone. On the same "
     "page, Camera: Vantorelle Camera.",
     kDiscordHelpUrl},
};

// A step's text: runs in grey600 with the emphasised runs in ink (colour only), as styled text. Every run is ours,
// escaped all the same.
QString stepText(std::initializer_list<std::pair<const char*, bool>> runs) {
    // Each run becomes its own font element, in the given order, and brings its own blanks:
    // {"Press ", false}, {"Activate", true} gives a grey "Press " followed by an ink "Activate".
    QString text;
    for (const auto& [run, emphasised] : runs) {
        const QString colour = (emphasised ? DS::ink() : DS::grey600()).name(QColor::HexRgb);
        text += QStringLiteral("<font color=\"") + colour + QStringLiteral("\">") +
                QString::fromUtf8(run).toHtmlEscaped() + QStringLiteral("</font>");
    }
    return text;
}

// The camera's first step: a password is promised only where the set-up brings a prompt.
QString cameraSetUpStepText(bool prompts) {
    return prompts
               ? stepText({{"Set up the Vantorelle camera once; your computer asks for an administrator's "
                            "password.",
                            false}})
               : stepText({{"Set up the Vantorelle camera once with the button below; it shows what to do.", false}});
}

// Voice steps 1 to 3, then camera steps 1 to 3.
QStringList stepTexts() {
    // The position in this list is the link to Step: refresh() casts the index to it, and the
    // constructor puts the first three in the voice list. Adding or moving a text means changing
    // the enum and that split as well.
    return {
        stepText({{"Press ", false},
                  {"Activate", true},
                  {" on the Live screen. The Vantorelle Microphone goes live.", false}}),
        stepText({{"In your call app, choose ", false},
                  {"“Vantorelle”", true},
                  {" as the microphone — app details below.", false}}),
        stepText({{"Speak with your electrolarynx. The other side hears your converted voice — never the raw "
                   "microphone.",
                   false}}),
        // Here the approval is the camera's video device, which an administrator sets up once (the button below);
        // refresh() says whether a password prompt comes.
        cameraSetUpStepText(true),
        stepText({{"On the Live screen the ", false},
                  {"Vantorelle Camera", true},
                  {" card says Ready; turn on ", false},
                  {"Live demo", true},
                  {" there to see the video callers get.", false}}),
        stepText({{"In your call app, choose ", false},
                  {"“Vantorelle Camera”", true},
                  {" as the camera, the same place you chose the microphone.", false}}),
    };
}

bool cameraRunning(Status status) {
    // The first camera step, the set-up button and setUpOutcome() all ask this, so they agree on
    // when the device is there. The later camera steps accept `syncing` alone.
    return status == Status::installed || status == Status::syncing;
}

}  // namespace

// The guide is both parent and reference: it deletes the row, so guide_ stays valid while the row
// is in use.
CallAppEntry::CallAppEntry(QString name, QString howTo, QString helpUrl, GuideView& guide)
    : QObject(&guide), name_(std::move(name)), howTo_(std::move(howTo)), helpUrl_(std::move(helpUrl)), guide_(guide) {
    // Each row announces on every change, since one press can alter two: with Zoom open, pressing
    // Discord closes the first and opens the second.
    connect(&guide, &GuideView::expandedChanged, this, &CallAppEntry::openChanged);
}

QString CallAppEntry::helpLabel() const {
    return QStringLiteral("Open ") + name_ + QStringLiteral(" help");
}

QString CallAppEntry::listeningMark() const {
    return QStringLiteral("Listening ✓");
}

bool CallAppEntry::open() const {
    // Read from the guide's single name instead of a flag per row, so two rows cannot be open at
    // once.
    return guide_.expanded() == name_;
}

void CallAppEntry::toggle() {
    guide_.toggle(name_);
}

void CallAppEntry::setListening(bool listening) {
    // refresh() calls this at every change of the engine; without the test each call would emit,
    // even when nothing is different.
    if (listening == listening_) return;
    listening_ = listening;
    emit listeningChanged();
}

ChecklistStep::ChecklistStep(int number, QString text, QObject* parent)
    : QObject(parent), number_(number), text_(std::move(text)) {}

void ChecklistStep::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged();
}

void ChecklistStep::setDone(bool done) {
    if (done == done_) return;
    done_ = done;
    emit doneChanged();
}

GuideView::GuideView(QObject* parent) : QObject(parent) {
    const QStringList texts = stepTexts();
    for (int i = 0; i < texts.size(); ++i) {
        // Numbers start again for the camera: indexes 0 to 5 become 1, 2, 3, 1, 2, 3. The same
        // object goes into steps_ and into one of the two lists QML shows, so a mark set through
        // steps_ appears there.
        steps_.append(new ChecklistStep(i % 3 + 1, texts[i], this));
        (i < 3 ? voiceSteps_ : cameraSteps_).append(steps_.last());
    }
    for (const CallApp& app : kCallApps)
        rows_.append(new CallAppEntry(QString::fromUtf8(app.name), QString::fromUtf8(app.howTo),
                                      QString::fromUtf8(app.helpUrl), *this));
}

void GuideView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    // Unhook the previous engine first, or its changes would go on triggering refresh() after the
    // switch.
    disconnect(engineConnection_);
    engine_ = engine;
    if (engine_) engineConnection_ = connect(engine_, &EngineController::changed, this, &GuideView::refresh);
    emit engineChanged();
    // Needed without an engine too: live_ then falls back to its defaults, which clears the marks
    // and listeners an earlier engine left.
    refresh();
}

void GuideView::refresh() {
    // Taken whole before anything is judged, so steps, rows and the listening line show the same
    // moment. Designated initializers must follow the order in which Live declares its members.
    live_ = engine_ ? Live{.state = engine_->state(),
                           .listeners = engine_->listeners(),
                           .inputLevel = engine_->inputLevel(),
                           .camera = engine_->camera().status(),
                           .setUpPrompts = engine_->camera().setUpPrompts()}
                    : Live{};
    steps_[int(Step::camera1)]->setText(cameraSetUpStepText(live_.setUpPrompts));
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->setDone(stepDone(static_cast<Step>(i), live_));
    for (CallAppEntry* row : rows_) row->setListening(appListens(row->name(), live_.listeners));
    // Comes last, because QML reads the button, the outcome and the listening line again on this
    // signal and should find live_ and the steps up to date.
    emit changed();
}

void GuideView::toggle(const QString& name) {
    // Pressing the open row gives an empty name, so none is open; any other name replaces the old
    // one, which closes that row without a separate step.
    expanded_ = expanded_ == name ? QString() : name;
    emit expandedChanged();
}

// Nothing is remembered: a mark goes out again when its condition ends. With state live, listener
// "Zoom" and level 0.02, voice1 and voice2 are done and voice3 is not; it needs a level above
// 0.05, so exactly 0.05 is not enough.
bool GuideView::stepDone(Step step, const Live& live) {
    // Any listener counts, also one that marks none of the rows, such as "Firefox".
    const bool listened = !live.listeners.isEmpty();
    switch (step) {
        case Step::voice1:
            return live.state == EngineState::live;
        case Step::voice2:
            return listened;
        case Step::voice3:
            return listened && live.inputLevel > 0.05f;
        case Step::camera1:
            return cameraRunning(live.camera);
        case Step::camera2:
            return live.camera == Status::syncing;
        case Step::camera3:
            return live.camera == Status::syncing && listened;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new Step lacks a case.
    return false;
}

bool GuideView::showsSettingsButton(const Live& live) {
    return !cameraRunning(live.camera);
}

QString GuideView::lastWord(const QString& appName) {
    // "Microsoft Teams" gives "Teams" and "Zoom" gives itself. Without SkipEmptyParts, "Zoom "
    // would end in an empty piece and return that.
    const QStringList words = appName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.last();
}

bool GuideView::appListens(const QString& appName, const QStringList& listeners) {
    // Two tests, because a program may name itself more fully or more briefly than the guide does.
    // For "Google Meet" the word is "meet": a listener "Meet - Firefox" passes the first test; a
    // listener "Google" fails it, but "google meet" contains "google", so the second passes. No
    // listeners gives false.
    const QLocale locale;
    const QString word = locale.toLower(lastWord(appName));
    const QString app = locale.toLower(appName);
    for (const QString& listener : listeners) {
        const QString name = locale.toLower(listener);
        // QString::contains("") is true: an empty word or name must not mark every row.
        if (!word.isEmpty() && name.contains(word)) return true;
        if (!name.isEmpty() && app.contains(name)) return true;
    }
    return false;
}

QString GuideView::kicker() const {
    return QStringLiteral("How to be heard");
}

QString GuideView::title() const {
    return QStringLiteral("Getting on a call.");
}

QString GuideView::intro() const {
    return QStringLiteral(
        "The checkmarks fill in as each step actually happens, so you always know where you are. Voice is all you "
        "need; the camera is optional, for video calls.");
}

QString GuideView::videoKicker() const {
    return QStringLiteral("On video calls");
}

QString GuideView::videoText() const {
    return QStringLiteral(
        "Converting your voice takes a moment, so on video your lips would otherwise run ahead of what people hear. "
        "Vantorelle can hold your video back by the same amount to keep them together.");
}

QString GuideView::settingsButtonLabel() const {
    return QStringLiteral("Set up the camera device");
}

QString GuideView::markerKicker() const {
    return QStringLiteral("The marker on your video");
}

QString GuideView::markerText() const {
    return QStringLiteral(
        "When the Vantorelle camera is in use, a small badge sits along the bottom of your video: the Vantorelle mark "
        "beside a microphone symbol. It only turns gold with an open microphone when the converted voice is really "
        "going through — that is, conversion is running and the call app is listening to the Vantorelle microphone. "
        "A struck-through microphone means the other person is hearing your unconverted voice, usually because the "
        "microphone has not been selected in that app. Since your self-view shows it, one glance confirms the whole "
        "chain is working. Whether to show it is your choice: turn it off in Account.");
}

QString GuideView::hearingKicker() const {
    return QStringLiteral("Hearing yourself");
}

QString GuideView::hearingText() const {
    return QStringLiteral(
        "Live demo on the Live screen plays your converted voice out loud so you can hear what callers hear. It is for "
        "trying a voice or showing someone how you sound — not for holding a conversation, because hearing yourself "
        "on a delay makes speaking harder, and open speakers echo back into the microphone. Leave it off during real "
        "calls.");
}

QString GuideView::listeningLine() const {
    // With no listeners only the prefix remains; showsListeningLine() is false then. Reads live_,
    // not the engine, so it agrees with the row marks.
    return QStringLiteral("Listening now: ") + live_.listeners.join(QStringLiteral(", "));
}

QString GuideView::privacyKicker() const {
    return QStringLiteral("Your voice and your privacy");
}

QVariantList GuideView::privacyParagraphs() const {
    // The property is CONSTANT, so QML is not told if canSend() changes while the view lives.
    return privacyParagraphs(UploadService::canSend());
}

QVariantList GuideView::privacyParagraphs(bool canShare) {
    const auto paragraph = [](const QString& title, const QString& text) {
        return QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("text"), text}};
    };
    const QString onDevice = QStringLiteral(
        "Your voice is converted here, on this computer, in the moment — including the speech "
        "recognition Practice uses to score you, which runs on-device. Calls are never recorded and "
        "never uploaded: they are converted and gone.");
    if (!canShare) {
        // A build with nowhere to send takes shows no sharing switch in Account: the statement says what it does.
        return {
            paragraph(QStringLiteral("Your conversations never leave this computer."),
                      onDevice + QStringLiteral(" This build of Vantorelle sends no audio anywhere, practice takes "
                                                "included.")),
            paragraph(QStringLiteral("Practice is there for you."),
                      QStringLiteral("It helps you hear how clearly a stranger would understand you, and gives you "
                                     "something concrete to work on. Your takes and scores stay on this computer.")),
            paragraph(QStringLiteral("This build shares nothing."),
                      QStringLiteral("It has no address to send practice takes to, so none is sent, and Account shows "
                                     "no switch for sharing them. Nothing about you is sold or used for advertising.")),
        };
    }
    // Fixed wording about behaviour decided elsewhere: the switch's starting position, what goes
    // with a take, where it is stored. A change to any of these has to be repeated here.
    return {
        paragraph(QStringLiteral("Your conversations never leave this computer."),
                  onDevice + QStringLiteral(" The only audio that can leave this computer is a practice take, and only "
                                            "with sharing on.")),
        paragraph(QStringLiteral("Practice has two purposes, and we would rather say both."),
                  QStringLiteral("It is there to help you hear how clearly a stranger would understand you, and to "
                                 "give you something concrete to work on. It is also how we learn: there is very "
                                 "little recorded electrolarynx speech in the world, and a model cannot get better at "
                                 "a voice it has never heard.")),
        paragraph(QStringLiteral("Sharing practice takes is on, and we hope you will leave it on."),
                  QStringLiteral("“Help improve Vantorelle” in Account starts switched on. While it is on, each "
                                 "practice take you accept is sent to Quorvan Durezu along with the sentence you read "
                                 "and its score, stored under your account (or an anonymous device id if you skipped "
                                 "sign-in). Every take makes these models better for you and for the next person who "
                                 "loses their voice. If you would rather not take part, switch it off in Account: "
                                 "nothing is sent, and nothing else about the app changes. Real conversations are "
                                 "never included either way.")),
        paragraph(QStringLiteral("Our loyalty is to you."),
                  QStringLiteral("We work for the person holding the device. Anything you choose to share is used for "
                                 "one purpose — making this technology work better for you and for other people who "
                                 "speak the way you do. Never sold, never used for advertising. You can change your "
                                 "mind at any time, and to delete what you have shared, email ") +
                      QString::fromUtf8(kContactEmail) + QLatin1Char('.')),
    };
}

QString GuideView::callAppKicker() const {
    return QStringLiteral("Your call app");
}

void GuideView::openExtensionsSettings() {
    if (!engine_) return;
    // Set before the call, so that a changed() emitted during it already finds setUpOutcome() and
    // setUpCommand() answering. It is not reset afterwards.
    setUpPressed_ = true;
    engine_->camera().setUpVideoDevice();
    refresh();
}

QString GuideView::setUpOutcome() const {
    if (!setUpPressed_ || !engine_) return {};
    const CameraSyncController& camera = engine_->camera();
    // The order decides: a running attempt comes before the status, so a retry shows the waiting
    // text even if the status still says failed. The camera is asked directly because live_ holds
    // no failure texts. The last line covers the remaining statuses, such as notInstalled just
    // after the press.
    if (camera.setUpRunning()) return QStringLiteral("Waiting for the administrator's password…");
    if (camera.status() == Status::failed) return camera.failureBrief();
    if (cameraRunning(camera.status()))
        return QStringLiteral("The camera device is set up: “Vantorelle Camera” is ready.");
    return QStringLiteral("Setting up the camera device…");
}

void GuideView::copyToClipboard(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString GuideView::setUpCommand() const {
    // Same guards as setUpOutcome(), so both stay empty until the button was pressed with an
    // engine present.
    if (!setUpPressed_ || !engine_) return {};
    return engine_->camera().failureCommand();
}

}  // namespace vantorelle
