// The shell without a sound server of its own: the sections, routing by account state, the install question, the
// menu-bar widget's texts, and the main window's life (real QML, offscreen).

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTimer>
#include <future>

#include "app/design/design_tokens.h"
#include "app/menu_bar_extra.h"
#include "app/menu_widget.h"
#include "app/screen_slots.h"
#include "app/sidebar_item.h"
#include "platform/desktop/single_instance.h"
#include "tests/app/shell_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using State = AccountSession::State;
using testing::FakeAccount;
using testing::findNamed;
using testing::PrivateFolders;
using testing::processUntil;

// The raw value serves as both the title on screen and the key for looking a section up, so the
// table checks the trip both ways, along with the order of the list and each symbol's name.
TEST(SidebarItem, TitlesSymbolsAndOrder) {
    struct Case {
        SidebarItem item;
        const char* title;
        const char* symbol;
    };
    const Case cases[] = {{SidebarItem::live, "Live", "waveform"},
                          {SidebarItem::practice, "Practice", "book"},
                          {SidebarItem::voices, "Voices", "music.mic"},
                          {SidebarItem::account, "Account", "person"},
                          {SidebarItem::guide, "How to / FAQ", "questionmark.circle"}};
    // This has to stop the test on a mismatch, because the loop below indexes the section list by
    // the table's positions and would read past the end of a shorter list.
    ASSERT_EQ(allSidebarItems().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        EXPECT_EQ(allSidebarItems()[i], cases[i].item);
        EXPECT_EQ(rawValue(cases[i].item), QString::fromUtf8(cases[i].title));
        EXPECT_EQ(sidebarItemFromRawValue(QString::fromUtf8(cases[i].title)), cases[i].item);
        EXPECT_EQ(sidebarSymbol(cases[i].item), QString::fromLatin1(cases[i].symbol));
    }
    // The lookup matches the whole title exactly. The empty text, a different case, a trailing
    // space or newline, and the first part of "How to / FAQ" must each give no section rather than
    // the nearest one.
    for (const char* other : {"", "live", "Live ", "How to", "Account\n"})
        EXPECT_FALSE(sidebarItemFromRawValue(QString::fromLatin1(other)).has_value()) << other;
}

// The route depends on the account state alone and routeFor is called on the class, so no view,
// engine or session has to be made.
TEST(ContentView, RoutesByAccountState) {
    struct Case {
        State state;
        ContentView::Route route;
    };
    for (const Case& c :
         {Case{State::unknown, ContentView::Route::paper}, Case{State::loggedOut, ContentView::Route::signIn},
          Case{State::loggedIn, ContentView::Route::mainLayout},
          // A build without an account service still converts a voice.
          Case{State::skipped, ContentView::Route::mainLayout}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(ContentView::routeFor(c.state), c.route);
    }
}

// Drives the view without any window or event loop: the fake session emits its changes during the
// call, so each result can be read on the next line. The folders come first, so that the engine is
// made with the private XDG paths in place. The engine and the account are declared before the
// view that holds pointers to them, and so are destroyed after it.
TEST(ContentView, AsksToInstallOnEachAppearanceOfTheMainLayoutWhileTheMicrophoneIsMissing) {
    PrivateFolders folders;
    EngineController engine(testing::passThroughFactory());
    FakeAccount account(State::loggedOut);
    ContentView view;
    view.setEngine(&engine);
    view.setAuth(&account);
    // The fake session starts as unknown and takes on loggedOut when restoreSession() runs, so
    // handing it to the view must leave the route on paper.
    EXPECT_EQ(view.route(), ContentView::Route::paper);
    EXPECT_EQ(account.restores, 0) << "restored before the content was shown";

    view.appear();
    EXPECT_EQ(account.restores, 1);
    EXPECT_EQ(view.route(), ContentView::Route::signIn);
    EXPECT_FALSE(view.showInstallPrompt()) << "asked before anyone signed in";

    // Moving from the sign-in route to the main layout counts as an appearance, and with no
    // definition file in the private folders it raises the question.
    account.set(State::loggedIn);
    EXPECT_EQ(view.route(), ContentView::Route::mainLayout);
    EXPECT_TRUE(view.showInstallPrompt());
    view.later();
    EXPECT_FALSE(view.showInstallPrompt());
    EXPECT_FALSE(std::filesystem::exists(installedDriverPath())) << "Later installed something";

    // Signing out and in again asks again while the microphone is still missing...
    account.set(State::loggedOut);
    // The step through loggedOut is needed: FakeAccount::set() ignores a state it already has, so
    // setting loggedIn again would emit nothing and the layout would not appear anew.
    account.set(State::loggedIn);
    EXPECT_TRUE(view.showInstallPrompt());
    view.later();
    // ... and not once it is there; installing meanwhile does not reopen a dismissed question.
    folders.markDriverInstalled();
    // The poll's result is handed to the engine directly, after the definition file has been
    // written, so the test need not wait for the engine to poll by itself.
    engine.applyPoll({}, true, false);
    EXPECT_FALSE(view.showInstallPrompt());
    account.set(State::loggedOut);
    // The skipped state leads to the main layout too, so this is a fresh appearance. The question
    // now stays closed because of the installed microphone, not because of the account state.
    account.set(State::skipped);
    EXPECT_EQ(view.route(), ContentView::Route::mainLayout);
    EXPECT_FALSE(view.showInstallPrompt());
}

TEST(ContentView, SidebarRowsTintOnlyTheSelectedSection) {
    // Neither an engine nor a session is set here: choosing a section and tinting the rows must
    // work without them.
    ContentView view;
    EXPECT_EQ(view.selection(), SidebarItem::live);
    // Entries follow the order of the sections, counted from zero: live 0, practice 1, voices 2.
    view.entries().at(2)->choose();
    EXPECT_EQ(view.selection(), SidebarItem::voices);
    // Checked before the loop, which would otherwise pass without testing anything if the list
    // were empty.
    ASSERT_EQ(view.entries().size(), 5);
    for (const SidebarEntry* row : view.entries()) {
        const bool selected = row->item() == SidebarItem::voices;
        SCOPED_TRACE(row->title().toStdString());
        EXPECT_EQ(row->selected(), selected);
        // QColor::rgb() leaves the opacity out, so hue and alpha are compared separately. QColor
        // keeps alpha as an integer, so 0.75 may read back slightly off, hence the tolerance.
        EXPECT_EQ(row->textColor().rgb(), selected ? DS::teal800().rgb() : DS::ink().rgb());
        EXPECT_NEAR(row->textColor().alphaF(), selected ? 1.0 : 0.75, 1e-3);
        EXPECT_NEAR(row->washColor().alphaF(), selected ? 0.14 : 0.0, 1e-3);
        // The hue of an unselected row's wash is left open, since at alpha 0 it cannot be seen.
        if (selected) {
            EXPECT_EQ(row->washColor().rgb(), DS::accent().rgb());
        }
    }
}

// MenuWidgetPresentation::of() turns a set of facts into texts and colours, so each engine state
// can be checked from plain values with no engine or window running.
TEST(MenuWidget, ShowsTheEngineByState) {
    using Rows = std::vector<MenuWidgetRow>;
    // The list of listeners is never empty in these cases. Outside live it holds this dash; live
    // with no listening app gives the hint below instead; otherwise there is one row for each app.
    const MenuWidgetRow nobody{QStringLiteral("Who is listening"), QStringLiteral("—"), DS::grey400()};
    const MenuWidgetRow noAppYet{QStringLiteral("Who is listening"), QStringLiteral("No app yet — pick Vantorelle"),
                                 DS::grey400()};
    struct Case {
        const char* name;
        // The values in order are the engine state, whether the microphone is installed, the
        // latency in milliseconds, the listening apps, the voice's identifier and the name the
        // user gave it.
        MenuWidgetFacts facts;
        const char* state;
        const char* button;
        // These two differ on purpose. The button can be pressed whenever the microphone is
        // installed, but is filled only while live, so loading has it enabled and unfilled.
        bool buttonEnabled, filled;
        const char* latency;
        const char* microphone;
        Rows rows;
    };
    // The first name carries markup to pin that the presentation passes app names on unchanged,
    // neither stripping nor escaping them.
    const QStringList apps = {QStringLiteral("<b>Zoom</b>"), QStringLiteral("Signal")};
    // The microphone text depends on two facts: "Not installed" when it is missing, "Live" while
    // the engine is live, and "Ready" for stopped and loading alike. Latency stays in whole
    // milliseconds however large, so 1500 gives "1500 ms" and not seconds.
    const Case cases[] = {
        {"not installed",
         {EngineState::stopped, false, {}, {}, QStringLiteral("mavik"), {}},
         "Idle",
         "Activate",
         false,
         false,
         "—",
         "Not installed",
         {nobody}},
        {"stopped",
         {EngineState::stopped, true, {}, {}, QStringLiteral("mavik"), {}},
         "Idle",
         "Activate",
         true,
         false,
         "—",
         "Ready",
         {nobody}},
        {"loading",
         {EngineState::loading, true, {}, {}, QStringLiteral("mavik"), {}},
         "Warming up",
         "Deactivate",
         true,
         false,
         "—",
         "Ready",
         {nobody}},
        {"live, nobody listening",
         {EngineState::live, true, 512, {}, QStringLiteral("mavik"), {}},
         "Converting",
         "Deactivate",
         true,
         true,
         "512 ms",
         "Live",
         {noAppYet}},
        {"live with listeners",
         {EngineState::live, true, 1500, apps, QStringLiteral("mavik"), {}},
         "Converting",
         "Deactivate",
         true,
         true,
         "1500 ms",
         "Live",
         {{apps[0], QStringLiteral("Listening ✓"), DS::teal700()},
          {apps[1], QStringLiteral("Listening ✓"), DS::teal700()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = MenuWidgetPresentation::of(c.facts);
        EXPECT_EQ(shown.stateText, QString::fromUtf8(c.state));
        // The dot's colour and pulse follow from the state and need no column of their own:
        // loading looks like stopped here, grey and still, and only its text tells them apart.
        EXPECT_EQ(shown.stateColor, c.facts.state == EngineState::live ? DS::teal700() : DS::grey400());
        EXPECT_EQ(shown.dotPulses, c.facts.state == EngineState::live);
        EXPECT_EQ(shown.buttonText, QString::fromUtf8(c.button));
        EXPECT_EQ(shown.buttonEnabled, c.buttonEnabled);
        EXPECT_EQ(shown.buttonFill, c.filled ? DS::teal50() : QColor(Qt::transparent));
        EXPECT_EQ(shown.latencyText, QString::fromUtf8(c.latency));
        EXPECT_EQ(shown.microphoneText, QString::fromUtf8(c.microphone));
        // The cases give no user-chosen name, so the text falls back on the identifier and "mavik"
        // becomes "Mavik".
        EXPECT_EQ(shown.voiceText, QStringLiteral("Mavik"));
        EXPECT_EQ(shown.listenerRows, c.rows);
    }
    // Fault mended: a voice built here showed as "Voice-533fb709". It shows by the name the user gave it; a voice the
    // bank does not list shows its identifier, each word capitalized.
    MenuWidgetFacts built{EngineState::stopped,
                          true,
                          {},
                          {},
                          QStringLiteral("voice-533fb709"),
                          QStringLiteral("Grandmother Eleanor's Sunday Reading Voice from 1998")};
    // The long name must come through whole; the presentation does not shorten it.
    EXPECT_EQ(MenuWidgetPresentation::of(built).voiceText,
              QStringLiteral("Grandmother Eleanor's Sunday Reading Voice from 1998"));
    // Capital letters in the identifier show that capitalizing also lowers the rest:
    // "voice-1A2B3C4D" becomes "Voice-1a2b3c4d".
    MenuWidgetFacts unlisted{EngineState::stopped, true, {}, {}, QStringLiteral("voice-1A2B3C4D"), {}};
    EXPECT_EQ(MenuWidgetPresentation::of(unlisted).voiceText, QStringLiteral("Voice-1a2b3c4d"));
}

// Loading keeps the slashed icon, so the tray shows the plain waveform only once the engine is
// live.
TEST(MenuBarExtra, IconFollowsTheEngineState) {
    EXPECT_EQ(MenuBarExtra::iconNameFor(EngineState::stopped), QStringLiteral("waveform.slash"));
    EXPECT_EQ(MenuBarExtra::iconNameFor(EngineState::loading), QStringLiteral("waveform.slash"));
    EXPECT_EQ(MenuBarExtra::iconNameFor(EngineState::live), QStringLiteral("waveform"));
}

// Each test makes its application as a local variable, so it is gone before TearDown() runs and
// before the private folders are released.
class MainWindowTest : public ::testing::Test {
protected:
    // The screens are registered outside the application object and would carry over into the next
    // test, pointing at probe pages in this test's folders, so each slot is emptied again.
    void TearDown() override {
        for (SidebarItem item : allSidebarItems()) setDetailScreen(item, {});
        setSignInScreen({});
    }

    // Gives null when nothing has that name. Callers read properties from the result directly, so
    // use it for slots that are in the window even while inactive.
    QQuickItem* slot(VantorelleApp& app, const char* name) {
        return findNamed(app.mainWindow(), QString::fromLatin1(name));
    }

    PrivateFolders folders_;
    // Set by the factory in shellOptions() when the application makes its session. The application
    // owns the object, so this pointer is valid only while the application lives.
    FakeAccount* account_ = nullptr;
};

TEST_F(MainWindowTest, PaperUntilTheStateIsKnownThenSignInOrTheMainLayout) {
    setSignInScreen(testing::probePage(folders_.path(), QStringLiteral("signInProbe")));
    // With no state to restore to, the session stays unknown after the restore, which holds the
    // window on paper until the test changes the state.
    VantorelleApp app(testing::shellOptions(&account_));
    app.buildScenes();
    QQuickWindow* window = app.mainWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), QStringLiteral("Vantorelle"));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 660));
    EXPECT_EQ(window->size(), QSize(1000, 660));
    EXPECT_EQ(account_->restores, 1);

    // Both slots exist from the start but are inactive, so neither page has been created yet.
    EXPECT_FALSE(slot(app, "signInSlot")->property("active").toBool());
    EXPECT_FALSE(slot(app, "mainLayoutSlot")->property("active").toBool());
    EXPECT_FALSE(findNamed(window, QStringLiteral("signInProbe")));

    account_->set(State::loggedOut);
    EXPECT_TRUE(processUntil([&] { return findNamed(window, QStringLiteral("signInProbe")) != nullptr; }));
    EXPECT_FALSE(findNamed(window, QStringLiteral("sidebar")));

    account_->set(State::loggedIn);
    EXPECT_TRUE(processUntil([&] { return findNamed(window, QStringLiteral("sidebar")) != nullptr; }));
    EXPECT_FALSE(findNamed(window, QStringLiteral("signInProbe")));
    EXPECT_EQ(app.contentView()->selection(), SidebarItem::live);
}

TEST_F(MainWindowTest, ASidebarSwitchReplacesTheScreenObject) {
    // With the microphone installed the install question stays closed; otherwise its alert would
    // lie over the sidebar and take the clicks.
    folders_.markDriverInstalled();
    setDetailScreen(SidebarItem::live, testing::probePage(folders_.path(), QStringLiteral("liveProbe")));
    setDetailScreen(SidebarItem::practice, testing::probePage(folders_.path(), QStringLiteral("practiceProbe")));
    VantorelleApp app(testing::shellOptions(&account_, State::loggedIn));
    app.buildScenes();
    QQuickWindow* window = app.mainWindow();
    // A QPointer turns null when its object is destroyed, which is how the test tells a destroyed
    // screen from a hidden one.
    QPointer<QQuickItem> live;
    ASSERT_TRUE(processUntil([&] { return (live = findNamed(window, QStringLiteral("liveProbe"))) != nullptr; }));

    testing::click(window, testing::centreOf(findNamed(window, QStringLiteral("sidebarRow:Practice"))));
    EXPECT_TRUE(processUntil([&] { return live.isNull(); })) << "the Live screen outlived the switch";
    EXPECT_TRUE(findNamed(window, QStringLiteral("practiceProbe")));
    EXPECT_EQ(app.contentView()->selection(), SidebarItem::practice);

    // Coming back builds a fresh Live screen.
    testing::click(window, testing::centreOf(findNamed(window, QStringLiteral("sidebarRow:Live"))));
    EXPECT_TRUE(processUntil([&] { return findNamed(window, QStringLiteral("liveProbe")) != nullptr; }));
    EXPECT_NE(findNamed(window, QStringLiteral("liveProbe")), live.data());
}

TEST_F(MainWindowTest, TheInstallAlertOpensOverTheMainLayoutAndLaterInstallsNothing) {
    VantorelleApp app(testing::shellOptions(&account_, State::loggedIn));
    app.buildScenes();
    QQuickWindow* window = app.mainWindow();
    QObject* alert = nullptr;
    ASSERT_TRUE(processUntil([&] {
        // The alert is looked up as a plain QObject, because findNamed() looks for a QQuickItem
        // unless told otherwise.
        alert = window->findChild<QObject*>(QStringLiteral("installAlert"));
        return alert && alert->property("visible").toBool();
    }));
    EXPECT_EQ(alert->property("title").toString(), QStringLiteral("Install the Vantorelle Microphone?"));
    EXPECT_EQ(alert->property("message").toString(),
              QStringLiteral("Vantorelle adds a virtual microphone so calling apps can hear your converted voice."));

    QQuickItem* later = nullptr;
    ASSERT_TRUE(processUntil([&] { return (later = findNamed(window, QStringLiteral("alertButton1"))) != nullptr; }));
    testing::click(window, testing::centreOf(later));
    EXPECT_TRUE(processUntil([&] { return !alert->property("visible").toBool(); }));
    EXPECT_FALSE(app.contentView()->showInstallPrompt());
    // Keeps the event loop running a while, so that an installation started late or from a queued
    // call would have left its file before the check.
    testing::processFor(300ms);
    EXPECT_FALSE(std::filesystem::exists(installedDriverPath())) << "Later installed the microphone";

    // Escape dismisses it like Later, until the main layout appears again.
    account_->set(State::loggedOut);
    account_->set(State::loggedIn);
    ASSERT_TRUE(processUntil([&] {
        // Searched for anew, since signing out took the main layout down and the earlier pointer
        // may no longer be valid.
        alert = window->findChild<QObject*>(QStringLiteral("installAlert"));
        return alert && alert->property("visible").toBool();
    }));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(processUntil([&] { return !app.contentView()->showInstallPrompt(); }));
}

TEST_F(MainWindowTest, ReopeningBuildsAFreshContentAroundTheSameModels) {
    int startups = 0;
    int accounts = 0;
    auto options = testing::shellOptions(&account_, State::loggedIn);
    options.useTray = true;  // the program outlives its window, as with a tray host
    options.contentStartupTask = [&] { ++startups; };
    // The original factory is copied out first and captured by value. The wrapper still needs it
    // to fill account_, and calling through options would make the wrapper call itself.
    const auto make = options.makeAccountSession;
    options.makeAccountSession = [&, make] {
        ++accounts;
        return make();
    };
    VantorelleApp app(options);
    app.buildScenes();
    // The addresses are kept to prove later that reopening the window reuses the same engine and
    // session.
    EngineController* engine = &app.engine();
    AccountSession* auth = &app.auth();
    QPointer<QQuickWindow> first = app.mainWindow();
    QPointer<ContentView> firstContent = app.contentView();
    ASSERT_TRUE(first && firstContent);
    EXPECT_EQ(startups, 1);

    // Open again while open: the same window, raised; nothing rebuilt.
    app.openMainWindow();
    EXPECT_EQ(app.mainWindow(), first.data());
    EXPECT_EQ(startups, 1);

    // Closing destroys the window and its content.
    first->close();
    // Waiting is needed because an object may be deleted later than the call that closes it;
    // processUntil() also delivers such deferred deletions.
    EXPECT_TRUE(processUntil([&] { return first.isNull() && firstContent.isNull(); }));
    EXPECT_EQ(app.mainWindow(), nullptr);

    app.openMainWindow();
    ASSERT_TRUE(app.mainWindow());
    EXPECT_NE(app.contentView(), nullptr);
    EXPECT_EQ(startups, 2) << "the start-up task runs for each new content";
    EXPECT_EQ(app.contentView()->selection(), SidebarItem::live);
    EXPECT_EQ(&app.engine(), engine);
    EXPECT_EQ(&app.auth(), auth);
    EXPECT_EQ(accounts, 1);
}

TEST_F(MainWindowTest, OpenVantorelleFromTheWidgetTwiceGivesOneWindow) {
    auto options = testing::shellOptions(&account_, State::loggedIn);
    options.useTray = true;
    VantorelleApp app(options);
    app.buildScenes();
    QPointer<QQuickWindow> window = app.mainWindow();
    window->close();
    ASSERT_TRUE(processUntil([&] { return window.isNull(); }));

    // The main window is recognised by its minimum size. Hidden windows count as well, so a second
    // one that was made but not shown would be noticed.
    const auto mainWindows = [] {
        int count = 0;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->minimumSize() == QSize(1000, 660)) ++count;
        return count;
    };
    // The first round opens the window after it was closed, the second presses the button while it
    // is already open.
    for (int i = 0; i < 2; ++i) {
        // toggleWidget() would close a widget that is showing, so it is called only when none is
        // visible.
        if (!app.widgetWindow() || !app.widgetWindow()->isVisible()) app.toggleWidget();
        ASSERT_TRUE(app.widgetWindow() && QTest::qWaitForWindowExposed(app.widgetWindow()));
        testing::click(app.widgetWindow(),
                       testing::centreOf(findNamed(app.widgetWindow(), QStringLiteral("openButton"))));
        ASSERT_TRUE(processUntil([&] { return app.mainWindow() != nullptr; }));
        EXPECT_FALSE(app.widgetWindow()->isVisible()) << "the widget stayed over the window it opened";
    }
    EXPECT_TRUE(processUntil([&] { return mainWindows() == 1; }));
    EXPECT_EQ(mainWindows(), 1);
}

TEST_F(MainWindowTest, ALaterStartOfTheProgramShowsTheWindowOfTheOneInTheTray) {
    auto options = testing::shellOptions(&account_, State::loggedIn);
    options.useTray = true;
    VantorelleApp app(options);
    app.buildScenes();
    // A folder of its own keeps the claim apart from any copy of the program running on the same
    // machine.
    testing::TempDir runtime;
    SingleInstance instance(runtime.path());
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::first);
    ASSERT_TRUE(instance.listen()) << instance.problem();
    app.answerLaterStarts(instance);

    const auto mainWindows = [] {
        int count = 0;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->minimumSize() == QSize(1000, 660) && w->isVisible()) ++count;
        return count;
    };
    // A later copy runs on a thread here, as it would in a process of its own, while this one answers.
    const auto startAgain = [&runtime] {
        // The claim waits for an answer that comes from this thread's event loop, so calling it
        // here directly would block the very loop that has to reply. The folder's path is copied
        // into the task, which then shares nothing with the test.
        auto later = std::async(std::launch::async, [folder = runtime.path()] {
            return SingleInstance(folder).claim(std::chrono::seconds(10));
        });
        // A wait of zero only asks whether the result is there, so events keep being processed
        // between the questions.
        EXPECT_TRUE(processUntil([&] { return later.wait_for(0s) == std::future_status::ready; }));
        return later.get();
    };

    // In the tray with its window closed: the later start opens it.
    QPointer<QQuickWindow> window = app.mainWindow();
    window->close();
    ASSERT_TRUE(processUntil([&] { return window.isNull(); }));
    EXPECT_EQ(startAgain(), SingleInstance::Claim::handedOver);
    // The hand-over may be reported before the window has been built, so its appearance is waited
    // for separately.
    EXPECT_TRUE(processUntil([&] { return app.mainWindow() != nullptr; }));
    // With the window open: the same window comes forward; no second one.
    QPointer<QQuickWindow> reopened = app.mainWindow();
    EXPECT_EQ(startAgain(), SingleInstance::Claim::handedOver);
    EXPECT_EQ(app.mainWindow(), reopened.data());
    EXPECT_EQ(mainWindows(), 1);
}

TEST_F(MainWindowTest, WithoutATrayClosingTheWindowEndsTheProgram) {
    VantorelleApp app(testing::shellOptions(&account_, State::loggedIn));
    app.buildScenes();
    ASSERT_TRUE(app.mainWindow());
    // The close is queued so that it happens inside exec(); a quit requested before the loop
    // starts would have no effect on it. Tying the timer to the window drops the call if the
    // window goes first.
    QTimer::singleShot(0, app.mainWindow(), &QWindow::close);
    // A loop that nothing else ends: exit code 7 after five seconds means the close did not end it.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    // A normal quit returns 0, which cannot be confused with the 7 of the time limit.
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

}  // namespace
}  // namespace vantorelle
