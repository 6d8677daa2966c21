// The Account screen: who it names, the version label, the login item in a private autostart folder (opening the
// screen writes nothing), and the switches in the real window; the gate switch while live on the test sound server.

#include "screens/account/account_view.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/sidebar_item.h"
#include "audio/audio_service.h"
#include "platform/base/settings.h"
#include "platform/identity/identity.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/screens/screen_support.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccount;
using testing::findNamed;
using testing::processFor;
using testing::processUntil;
using State = AccountSession::State;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so callers that care check that it exists.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The headline takes the name, then the e-mail, then a fixed text; the title takes the e-mail,
// then the generic account text. With a name alone, the headline is "Ada Lovelace" and the title
// "Quorvan Durezu account".
TEST(AccountViewCard, NamesTheUserAsTheSessionGivesThem) {
    struct Case {
        const char* what;
        State state;
        std::optional<QString> name, email;
        QString headline, title;
        bool signOut;
    };
    const QString tied = QStringLiteral(
        "Your voices and practice progress are tied to this account. Audio still stays on this computer.");
    const QString account = QStringLiteral("Quorvan Durezu account");
    for (const Case& c : {
             Case{"name and e-mail", State::loggedIn, "Ada Lovelace", "ada@example.com", "Ada Lovelace",
                  "ada@example.com", true},
             Case{"e-mail only", State::loggedIn, std::nullopt, "ada@example.com", "ada@example.com", "ada@example.com",
                  true},
             Case{"name only", State::loggedIn, "Ada Lovelace", std::nullopt, "Ada Lovelace", account, true},
             Case{"neither", State::loggedIn, std::nullopt, std::nullopt, "Signed in", account, true},
             Case{"a build without sign-in", State::skipped, std::nullopt, std::nullopt, "Not signed in", account,
                  false},
         }) {
        SCOPED_TRACE(c.what);
        FakeAccount session(c.state);
        session.restoreSession();
        // Name and e-mail are filled in before setAuth(), so the checks cover what the view finds
        // when it is given the session, not its reaction to later changes.
        session.name = c.name;
        session.email = c.email;
        // An autostart folder of the test's own keeps the view away from the real one of whoever
        // runs the tests.
        testing::TempDir autostart;
        AccountView view(std::make_unique<LoginItem>("/opt/vantorelle", autostart.path()));
        view.setAuth(&session);
        EXPECT_EQ(view.accountStatus(), c.headline);
        EXPECT_EQ(view.cardTitle(), c.title);
        EXPECT_EQ(view.showsSignOut(), c.signOut);
        EXPECT_EQ(view.cardCaption(), c.signOut ? tied : IdentityError::notConfiguredText());
    }
}

TEST(AccountViewVersion, FallsBackForEachMissingKey) {
    EXPECT_EQ(AccountView::appVersionLabel({}), QStringLiteral("Vantorelle ? (?) · dev"));
    // QVariant would turn the number 2 and the one-item list into the texts "2" and "7", so this
    // fails if the label merely converts values instead of checking their type.
    EXPECT_EQ(
        AccountView::appVersionLabel(
            {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", QStringList{"7"}}, {"VTGitCommit", QVariant()}}),
        QStringLiteral("Vantorelle ? (?) · dev"))
        << "values that are not text count as missing";
    EXPECT_EQ(AccountView::appVersionLabel(
                  {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}, {"VTGitCommit", "abc1234"}}),
              QStringLiteral("Vantorelle 1.2 (34) · abc1234"));
}

TEST(AccountViewVersion, TheBuildsLabelNamesItsVersionAndCommit) {
    QProcess git;
    git.start(QStringLiteral("git"), {QStringLiteral("-C"), QStringLiteral(VANTORELLE_SOURCE_DIR),
                                      QStringLiteral("rev-parse"), QStringLiteral("--short"), QStringLiteral("HEAD")});
    // Also false when git cannot be started, so the test needs git on the path as well as a
    // checkout.
    ASSERT_TRUE(git.waitForFinished(10000));
    // The commit is asked for while the test runs, so a label carrying another commit than the
    // checkout's current one fails. The trim removes git's trailing newline.
    const QString commit = QString::fromUtf8(git.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(commit.isEmpty()) << "the source folder is a git checkout";
    const QString build = QStringLiteral(VANTORELLE_BUILD_NUMBER);
    testing::TempDir autostart;
    AccountView view(std::make_unique<LoginItem>("/opt/vantorelle", autostart.path()));
    // A build without a number is expected to show "?" in the brackets, as in the fallback test
    // above.
    EXPECT_EQ(view.versionLabel(), QStringLiteral("Vantorelle " VANTORELLE_VERSION " (") +
                                       (build.isEmpty() ? QStringLiteral("?") : build) + QStringLiteral(") · ") +
                                       commit);
}

// The login item behind the switch, with the controller alone.
class AccountViewLoginItem : public ::testing::Test {
protected:
    // Each call makes a new login item and view over the same folder, as if the screen were opened
    // afresh. The autostart folder itself is not created here; a test that needs it makes it.
    std::unique_ptr<AccountView> open() {
        return std::make_unique<AccountView>(std::make_unique<LoginItem>(program_, folder_.path() / "autostart"));
    }
    std::filesystem::path entry() const { return folder_.path() / "autostart" / LoginItem::kFileName; }

    testing::TempDir folder_;
    // A program that is there, in a folder only root may change: one that is not is refused.
    const std::filesystem::path program_ = "/usr/bin/true";
};

TEST_F(AccountViewLoginItem, OpeningReadsTheEntryAndWritesNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> entry;
        bool on;
    };
    // The file being there is not enough for the switch to be on: it must start this program and
    // not be hidden. Another program's entry under the same file name reads as off, and is left
    // alone like the rest.
    for (const Case& c : {
             Case{"none", std::nullopt, false},
             Case{"ours", LoginItem::entryText(program_), true},
             Case{"ours, hidden", LoginItem::entryText(program_) + "Hidden=true\n", false},
             Case{"another program's", LoginItem::entryText("/usr/bin/other"), false},
         }) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's entry. In the first case the folder is missing too, so
        // opening has to cope with that.
        std::filesystem::remove_all(folder_.path() / "autostart");
        if (c.entry) {
            std::filesystem::create_directories(entry().parent_path());
            std::ofstream(entry()) << *c.entry;
        }
        // last_write_time throws for a missing file, so the case without an entry gets a
        // placeholder that is not compared.
        const auto before = c.entry ? std::filesystem::last_write_time(entry()) : std::filesystem::file_time_type();
        auto view = open();
        EXPECT_EQ(view->launchAtLogin(), c.on);
        EXPECT_EQ(std::filesystem::exists(entry()), c.entry.has_value());
        if (c.entry) {
            EXPECT_EQ(readFile(entry()), *c.entry);
            // Catches an entry rewritten with the same bytes, which the comparison of the text
            // would miss.
            EXPECT_EQ(std::filesystem::last_write_time(entry()), before);
        }
        EXPECT_EQ(view->loginError(), QString());
    }
}

TEST_F(AccountViewLoginItem, ARefusedChangeShowsTheSystemsTextAndTheSwitchTakesTheEntrysState) {
    // A plain file where the folder belongs makes any write below it fail with "Not a directory",
    // even for root, whom a read-only folder would not stop.
    std::ofstream(folder_.path() / "autostart") << "a file in the folder's place";
    auto view = open();
    std::vector<bool> shown;
    // The state is read inside the handler, so the list holds what a switch bound to the property
    // would show at each signal.
    QObject::connect(view.get(), &AccountView::launchAtLoginChanged, [&] { shown.push_back(view->launchAtLogin()); });
    view->setLaunchAtLogin(true);
    EXPECT_EQ(view->loginError(), QString::fromStdString(entry().string()) + QStringLiteral(": Not a directory"));
    EXPECT_FALSE(view->launchAtLogin());
    // The change is announced first and then taken back. Without the second signal a bound switch
    // would stay on although no entry was written.
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
    EXPECT_EQ(readFile(folder_.path() / "autostart"), "a file in the folder's place");

    // The folder comes back: a change works again, and the old text stays while the screen does.
    std::filesystem::remove(folder_.path() / "autostart");
    view->setLaunchAtLogin(true);
    EXPECT_TRUE(view->launchAtLogin());
    // A separate login item reads the folder again, so this tests the entry on disk and not what
    // the view remembers.
    EXPECT_EQ(LoginItem(program_, folder_.path() / "autostart").status(), LoginItem::Status::enabled);
    EXPECT_TRUE(view->showsLoginError());
    // Switching off deletes the file; it does not leave an entry marked hidden.
    view->setLaunchAtLogin(false);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

// The Account screen in the real window, with the fake session and the program's own login item.
class AccountViewClickThrough : public testing::ScreenTest {
protected:
    // Starts the app in the given session state and goes to the Account screen. The check is an
    // EXPECT because ASSERT macros return without a value and so cannot be used in a function that
    // returns one.
    VantorelleApp& openAccount(State state = State::loggedIn) {
        auto& app = startApp(state, true);
        app.contentView()->select(SidebarItem::account);
        EXPECT_TRUE(shown("versionLabel"));
        return app;
    }
    // Looks the switch up anew on each call, so no pointer to an item is kept across a click or a
    // restart of the app.
    QQuickItem* switchOf(const char* row) { return inside(shown(row), "switch"); }
    std::filesystem::path entry() const { return folders_.path() / "config" / "autostart" / LoginItem::kFileName; }
    // The refusal this program meets when it runs from below a folder others can change (a build under /tmp).
    static std::optional<std::string> refusalOfThisProgram() {
        // The link names the running executable, here the test program itself, which is what the
        // app under test would register as its login item.
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        const auto shared = testing::folderOthersCanChange(self.parent_path());
        // No value means that the folder is no obstacle and that the tests can expect the change
        // to go through.
        if (!shared) return std::nullopt;
        return self.string() + ": the folder " + shared->string() + " can be changed by other users";
    }
};

TEST_F(AccountViewClickThrough, TheLoginItemSwitchWritesAValidEntryForThisProgramAndRemovesIt) {
    openAccount();
    EXPECT_FALSE(std::filesystem::exists(entry().parent_path())) << "opening the screen writes nothing";
    // The outcome depends on where the build lies, so both are tested. This branch returns early,
    // and everything after it may assume that the entry can be written.
    if (const auto refusal = refusalOfThisProgram()) {
        // Run from a folder others can change, this program is no login item: the switch says why and falls back.
        ASSERT_TRUE(clickOn(switchOf("loginItemRow")));
        ASSERT_TRUE(shown("loginError"));
        EXPECT_EQ(shown("loginError")->property("text").toString().toStdString(), *refusal);
        EXPECT_FALSE(switchOf("loginItemRow")->property("checked").toBool());
        EXPECT_FALSE(std::filesystem::exists(entry()));
        return;
    }
    ASSERT_TRUE(clickOn(switchOf("loginItemRow")));
    ASSERT_TRUE(std::filesystem::exists(entry()));
    EXPECT_TRUE(switchOf("loginItemRow")->property("checked").toBool());
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {QString::fromStdString(entry().string())});
    // False as well when desktop-file-validate is not installed, so a missing tool fails the test
    // instead of skipping the check.
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    // Reads the program back out of the written entry, so any quoting done on writing has to be
    // undone to the exact path.
    EXPECT_EQ(LoginItem::launchedProgram(readFile(entry())), std::filesystem::read_symlink("/proc/self/exe").string());

    ASSERT_TRUE(clickOn(switchOf("loginItemRow")));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(switchOf("loginItemRow")->property("checked").toBool());
    // An error item that is absent and one that is there but hidden both pass; the first half
    // guards against a null pointer.
    EXPECT_FALSE(shown("loginError") && shown("loginError")->isVisible());
}

TEST_F(AccountViewClickThrough, ARefusedLoginItemShowsTheSystemsTextUnderTheRowAndTheSwitchFallsBack) {
    // Placed before the app starts, so the screen opens with the obstacle already there. The
    // stream creates no folders, so the config folder must exist by now.
    std::ofstream(entry().parent_path()) << "autostart is a file";
    openAccount();
    ASSERT_TRUE(clickOn(switchOf("loginItemRow")));
    QQuickItem* error = shown("loginError");
    ASSERT_TRUE(error);
    // A refusal because of the program's own folder takes precedence over the "Not a directory"
    // error, so it is expected first where it applies.
    EXPECT_EQ(error->property("text").toString().toStdString(),
              refusalOfThisProgram().value_or(entry().string() + ": Not a directory"));
    // The two items may have different parents, so both are mapped to the scene. There y grows
    // downwards, and the larger value is the lower item.
    EXPECT_GT(error->mapToScene(QPointF()).y(), shown("loginItemRow")->mapToScene(QPointF()).y());
    EXPECT_FALSE(switchOf("loginItemRow")->property("checked").toBool());
}

// Covers an enabled and a hidden entry. A screen that wrote its switch's state back on opening
// would change the file's text or at least its time.
TEST_F(AccountViewClickThrough, ComingBackToTheScreenTouchesNoEntry) {
    std::filesystem::create_directories(entry().parent_path());
    for (const std::string& text :
         {LoginItem::entryText(LoginItem().program()), LoginItem::entryText(LoginItem().program()) + "Hidden=true\n"}) {
        // Replaces the text of the previous pass. The time is taken after the temporary stream has
        // closed, so the test's own write does not count as a change.
        std::ofstream(entry()) << text;
        const auto written = std::filesystem::last_write_time(entry());
        auto& app = openAccount();
        EXPECT_EQ(switchOf("loginItemRow")->property("checked").toBool(), text.find("Hidden") == std::string::npos);
        app.contentView()->select(SidebarItem::guide);
        app.contentView()->select(SidebarItem::account);
        EXPECT_TRUE(shown("versionLabel"));
        EXPECT_EQ(readFile(entry()), text);
        EXPECT_EQ(std::filesystem::last_write_time(entry()), written);
        // Ends this app before the next pass rewrites the entry, so that the next one starts up
        // with the new text.
        app_.reset();
    }
}

TEST_F(AccountViewClickThrough, TheSettingSwitchesWriteTheSettings) {
    // Without an upload address the contribute row is hidden and its switch could not be clicked.
    // It is set before the app starts, and the loopback address keeps the test off the network.
    testing::ScopedEnv uploads("VANTORELLE_UPLOAD_BASE_URL", "https://127.0.0.1:1/Prod/");
    auto& app = openAccount();
    struct Row {
        const char* name;
        std::function<bool()> setting;
    };
    EngineController& engine = app.engine();
    for (const Row& row : {Row{"watermarkRow", [&] { return engine.showWatermark(); }},
                           Row{"contributeRow", [&] { return engine.contributeRecordings(); }},
                           Row{"autoActivateRow", [&] { return engine.autoActivate(); }},
                           Row{"gateRow", [&] { return engine.elGateEnabled(); }}}) {
        SCOPED_TRACE(row.name);
        // The starting value comes from the engine, so the loop expects a flip from whatever each
        // setting's default is, and the switch must agree with it before and after.
        const bool before = row.setting();
        EXPECT_EQ(switchOf(row.name)->property("checked").toBool(), before);
        ASSERT_TRUE(clickOn(switchOf(row.name)));
        EXPECT_EQ(row.setting(), !before);
        EXPECT_EQ(switchOf(row.name)->property("checked").toBool(), !before);
    }
    // The fallback passed here is true, so false can come only from a stored value.
    EXPECT_FALSE(Settings().value(SettingsKey::showWatermark, true).toBool()) << "written through to the settings file";
    EXPECT_EQ(engine.audio(), nullptr) << "stopped: only the setting changed";
}

// A build that cannot send takes offers no switch for sending them.
TEST_F(AccountViewClickThrough, WithoutAnUploadAddressTheContributeSwitchIsNotShown) {
    testing::ScopedEnv uploads("VANTORELLE_UPLOAD_BASE_URL", "");
    openAccount();
    // Looks for the row whether or not it is visible. The ASSERT then makes sure that it exists,
    // so a renamed row cannot pass as a hidden one.
    QQuickItem* row = findNamed(window(), QStringLiteral("contributeRow"));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isVisible());
}

TEST_F(AccountViewClickThrough, WhileLiveTheGateSwitchFlipsTheRunningServicesGateWithoutARestart) {
    SKIP_WITHOUT_SOUND_SERVER();
    ASSERT_TRUE(testing::virtualMicrophoneLoaded());
    testing::MicrophoneFeed feed(std::vector<float>(16000 * 30, 0.1f), microphonePipe_);
    auto& app = openAccount();
    EngineController& engine = app.engine();
    // The engine is started only once it reports the driver as loaded, which happens while events
    // are being processed.
    ASSERT_TRUE(processUntil([&] { return engine.driverLoaded(); }));
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }, 10s))
        << engine.lastError().value_or(QString()).toStdString();
    // Kept to compare with the service after each click.
    AudioService* running = engine.audio();
    ASSERT_TRUE(running);
    const bool before = running->elGate();
    // Two clicks, there and back: if the gate was on, it must read off and then on again. The
    // running service and the stored setting have to change together each time.
    for (const bool expected : {!before, before}) {
        ASSERT_TRUE(clickOn(switchOf("gateRow")));
        EXPECT_EQ(engine.audio(), running) << "the same audio service, not a new one";
        EXPECT_EQ(running->elGate(), expected);
        EXPECT_EQ(engine.elGateEnabled(), expected);
        EXPECT_EQ(engine.state(), EngineState::live);
    }
    // Backs up the pointer comparison: a new service could by chance be created at the old one's
    // address, but a stop on the way would be in the log.
    EXPECT_EQ(engine.log().count(QStringLiteral("engine stopped")), 0) << engine.log().toStdString();
    // The feed is local to this test while the fixture holds the app, so the engine is stopped
    // here, before its microphone input goes away.
    engine.stop();
}

}  // namespace
}  // namespace vantorelle
