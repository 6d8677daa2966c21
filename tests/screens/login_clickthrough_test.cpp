// The sign-in screen tried as a new user would, through the window root, with the real account service: the
// loopback identity service, the private keyring of scripts/keyring-session (without a Secret Service these skip),
// and the scripted browser for the browser sign-in.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QUuid>
#include <future>

#include "app/models/auth_session.h"
#include "app/sidebar_item.h"
#include "tests/screens/screen_support.h"
#include "tests/support/identity_test_server.h"
#include "tests/support/scripted_browser.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::findNamed;
using testing::processFor;
using testing::processUntil;
using State = AccountSession::State;

// Stores a throwaway login in the keyring and clears it again. The static local keeps the answer,
// so the probe runs once per process and later calls from SetUp and TearDown cost nothing.
bool keyringAvailable() {
    static const bool available = [] {
        // The random suffix keeps the probe's entry apart from real logins and from another run
        // using the same keyring.
        CredentialsManager probe(QStringLiteral("vantorelle-screens-probe-") + QUuid::createUuid().toString(), nullptr);
        auto stored = probe.store({.accessToken = QStringLiteral("probe"),
                                   .idToken = {},
                                   .refreshToken = std::nullopt,
                                   .expiresAt = QDateTime::currentDateTimeUtc()});
        processUntil([&] { return stored.isFinished(); }, 30s);
        // The result is read only from a store that has finished; one still pending after 30 s
        // counts as no keyring.
        const bool ok = stored.isFinished() && stored.result();
        auto cleared = probe.clear();
        processUntil([&] { return cleared.isFinished(); }, 30s);
        // Only the store decides the answer. The clearing is waited for but its outcome is not
        // looked at.
        return ok;
    }();
    return available;
}

// Records the addresses the program hands to the desktop, for the browser sign-in.
class AddressRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by its name, given as "open" in SetUp, so renaming it or
    // changing its parameter would cut the browser sign-in off from the tests.
    void open(const QUrl& url) { opened.append(url); }
};

class LoginViewClickThrough : public testing::ScreenTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so a skipped test registers no user and no URL
        // handlers.
        if (!keyringAvailable()) GTEST_SKIP() << "no Secret Service here: run under scripts/keyring-session";
        identity_.addUser({.email = "ada@example.com", .password = "correct horse", .name = "Ada Lovelace"});
        // The browser sign-in opens a one-time address on 127.0.0.1 (http), which leads on to the service (https).
        for (const char* scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser_, "open");
    }
    void TearDown() override {
        // The handlers point at browser_, which is destroyed with the fixture, so they must be
        // gone before that.
        for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        // TearDown runs even when SetUp skipped the test; without a keyring there is nothing to
        // clear.
        if (!keyringAvailable()) return;
        CredentialsManager store(service_, nullptr);
        auto cleared = store.clear();
        processUntil([&] { return cleared.isFinished(); }, 30s);
    }

    // Each call builds a new Setup around the same service_, so a second session made from it
    // looks in the same keyring entry as the first. The values are taken at the time of the call:
    // a test that changes requestLimit_ must do so before startSignedOut.
    AuthService::Setup setup() const {
        auto config = IdentityConfig::fromJson(QByteArray::fromStdString(identity_.identityJson().dump()),
                                               QStringLiteral("https://api.example.com/"));
        if (config) config->requestLimit = requestLimit_;
        // With openUrl empty, the address arrives through the QDesktopServices handlers and ends
        // up in browser_.
        return {.identity = config, .keychainService = service_, .openUrl = {}, .browserWait = 1min};
    }
    // The program as a new user meets it: nothing stored, so restore ends on the sign-in screen.
    VantorelleApp& startSignedOut() {
        VantorelleApp::Options options;
        options.makeAccountSession = [this] { return std::make_unique<AuthSession>(setup()); };
        auto& app = startAppWith(std::move(options));
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // function returns a reference.
        EXPECT_TRUE(processUntil([&] { return app.contentView()->showsSignIn(); }, 30s));
        EXPECT_TRUE(shown("primaryButton"));
        return app;
    }
    // An item that is not shown gives an empty string, so a comparison fails instead of
    // dereferencing null.
    QString text(const char* name) { return shown(name) ? shown(name)->property("text").toString() : QString(); }
    // Call it only while the sign-in screen is up, since the four items are dereferenced
    // unchecked. The forgotten-password link is disabled until an address is typed, so with an
    // empty email field this is false even when nothing is pending.
    bool buttonsUsable() {
        return shown("primaryButton")->isEnabled() && shown("googleButton")->isEnabled() &&
               shown("appleButton")->isEnabled() && shown("forgotPassword")->isEnabled();
    }

    // Must stay declared before trust_, whose initializer asks this server for its certificate
    // file.
    testing::IdentityTestServer identity_;
    testing::ScopedEnv trust_{"VANTORELLE_CA_FILE", identity_.caFile().string()};
    // GoogleTest builds a new fixture for each test, so each gets its own keyring entry and starts
    // with no stored login.
    QString service_ = QStringLiteral("vantorelle-screens-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::chrono::seconds requestLimit_{30};
    AddressRecorder browser_;
};

TEST_F(LoginViewClickThrough, AWrongPasswordShowsTheServicesOwnTextAndTheButtonsComeBack) {
    auto& app = startSignedOut();
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    typeInto("passwordInput", QStringLiteral("wrong horse"));
    ASSERT_TRUE(clickOn("primaryButton"));
    EXPECT_EQ(text("primaryLabel"), QStringLiteral("Signing in…"));
    EXPECT_FALSE(shown("googleButton")->isEnabled());
    ASSERT_TRUE(processUntil([&] { return findNamed(window(), QStringLiteral("errorBox"))->isVisible(); }, 30s));
    EXPECT_EQ(text("errorText"), QStringLiteral("Wrong email or password."));
    // Polled, so the buttons may come back slightly after the error box appears.
    EXPECT_TRUE(processUntil([&] { return buttonsUsable(); }));
    EXPECT_EQ(text("primaryLabel"), QStringLiteral("Sign in"));
    EXPECT_TRUE(app.contentView()->showsSignIn());
}

TEST_F(LoginViewClickThrough, ANewAccountReachesTheMainLayoutAndSignOutReturnsToSignIn) {
    auto& app = startSignedOut();
    ASSERT_TRUE(clickOn("modeSwitch"));
    EXPECT_EQ(text("headline"), QStringLiteral("Begin with your voice."));
    typeInto("emailInput", QStringLiteral("grace@example.com"));
    typeInto("passwordInput", QStringLiteral("battery staple"));
    ASSERT_TRUE(clickOn("primaryButton"));
    EXPECT_EQ(text("primaryLabel"), QStringLiteral("Creating account…"));
    ASSERT_TRUE(processUntil([&] { return app.contentView()->showsMainLayout(); }, 30s));
    EXPECT_EQ(app.auth().state(), State::loggedIn);
    EXPECT_EQ(app.auth().userEmail(), QStringLiteral("grace@example.com"));

    // Account, then Sign out: the sign-in screen again, and nothing left for the next launch to restore.
    app.contentView()->select(SidebarItem::account);
    EXPECT_EQ(text("cardTitle"), QStringLiteral("grace@example.com"));
    ASSERT_TRUE(clickOn("signOutButton"));
    ASSERT_TRUE(processUntil([&] { return app.contentView()->showsSignIn(); }));
    EXPECT_TRUE(shown("primaryButton"));
    EXPECT_EQ(app.auth().lastError(), std::nullopt);
    // A second session on the same keyring entry stands in for the next launch. Had sign-out left
    // the login behind, this one could restore it.
    AuthSession fresh(setup());
    fresh.restoreSession();
    EXPECT_TRUE(processUntil([&] { return fresh.state() != State::unknown; }, 30s));
    EXPECT_EQ(fresh.state(), State::loggedOut);
}

TEST_F(LoginViewClickThrough, ForgotPasswordShowsTheNoticeWithTheTypedAddress) {
    startSignedOut();
    EXPECT_FALSE(shown("forgotPassword")->isEnabled()) << "no address yet";
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    ASSERT_TRUE(clickOn("forgotPassword"));
    ASSERT_TRUE(processUntil([&] { return findNamed(window(), QStringLiteral("resetNotice"))->isVisible(); }, 30s));
    EXPECT_EQ(text("resetNotice"),
              QStringLiteral("If an account exists for ada@example.com, a password-reset email is on its way."));
    // One click makes exactly one reset request.
    EXPECT_EQ(identity_.requestCount(testing::IdentityTestServer::kResetPath), 1u);
    // The notice follows the field as it is edited.
    type(QStringLiteral(".uk"));
    EXPECT_EQ(text("resetNotice"),
              QStringLiteral("If an account exists for ada@example.com.uk, a password-reset email is on its way."));
}

TEST_F(LoginViewClickThrough, ABrowserSignInThroughGoogleReachesTheMainLayout) {
    identity_.setBrowserUser({.email = "ada@example.com", .password = "", .name = "Ada Lovelace"});
    auto& app = startSignedOut();
    ASSERT_TRUE(clickOn("googleButton"));
    ASSERT_TRUE(processUntil([&] { return !browser_.opened.isEmpty(); }, 30s));
    EXPECT_FALSE(shown("appleButton")->isEnabled());
    // The browser gets the one-time local address, which takes it on to the service with the chosen connection.
    const std::string address = browser_.opened.first().toEncoded().toStdString();
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
    EXPECT_EQ(address.find("connection="), std::string::npos) << address;
    // The visit blocks while it follows the redirects, so it runs on its own thread and
    // processUntil keeps the program's event loop turning here.
    auto visit = std::async(std::launch::async, [&] { return testing::browseTo(address, identity_.caFile()); });
    const bool signedIn = processUntil([&] { return app.contentView()->showsMainLayout(); }, 30s);
    // Collected before the assertion, so that a failed sign-in is reported with the page the
    // browser ended on.
    const testing::BrowserVisit page = visit.get();
    ASSERT_TRUE(signedIn) << page.status << " " << page.url << " " << page.error << " " << page.body;
    EXPECT_EQ(app.auth().userName(), QStringLiteral("Ada Lovelace"));
    bool google = false;
    // One matching request among all those received is enough; the connection name appears here
    // and not in the local address checked above.
    for (const auto& r : identity_.http().requests())
        google = google || (r.path == "/authorize" && r.param("connection") == "google-oauth2");
    EXPECT_TRUE(google);
}

TEST_F(LoginViewClickThrough, AServerThatNeverAnswersGivesTheButtonsBackAfterTheTimeout) {
    // Set before the program starts, because setup() copies the limit when the session is made.
    requestLimit_ = 2s;
    startSignedOut();
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    typeInto("passwordInput", QStringLiteral("correct horse"));
    // Held only now, after start-up; the password is the right one, so the error can come only
    // from the missing answer.
    identity_.http().hold();
    ASSERT_TRUE(clickOn("primaryButton"));
    // The 1 s wait is shorter than the 2 s request limit, so the busy state has to show before the
    // timeout can end it.
    EXPECT_TRUE(processUntil([&] { return !buttonsUsable(); }, 1s));
    ASSERT_TRUE(processUntil([&] { return buttonsUsable(); }, 20s)) << "still busy";
    EXPECT_TRUE(findNamed(window(), QStringLiteral("errorBox"))->isVisible());
    identity_.http().release();
}

}  // namespace
}  // namespace vantorelle

#include "login_clickthrough_test.moc"
