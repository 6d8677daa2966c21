// The account service with its real parts: the identity client against the loopback identity service, and the
// credentials store in a real Secret Service (the private keyring that scripts/keyring-session starts). Without a
// Secret Service these tests skip.

#include "account/auth_service.h"

#include <gtest/gtest.h>

#include <qt6keychain/keychain.h>

#include <QProcess>
#include <QUrlQuery>
#include <QUuid>
#include <future>

#include "tests/support/identity_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace vantorelle::testing;
using State = AuthService::State;
using nlohmann::json;

template <class T>
T await(QFuture<T> future) {
    EXPECT_TRUE(spinUntil([&] { return future.isFinished(); }, std::chrono::seconds(60)));
    if constexpr (!std::is_void_v<T>) return future.result();
}

// The entry as another program sees it, through the Secret Service's own tool.
std::optional<QByteArray> keyringEntry(const QString& service) {
    QProcess lookup;
    lookup.start("secret-tool", {"lookup", "server", service, "user", "credentials"});
    if (!lookup.waitForFinished(20'000) || lookup.exitCode() != 0) return std::nullopt;
    return lookup.readAllStandardOutput();
}

bool secretServiceAvailable() {
    static const bool available = [] {
        CredentialsManager probe("vantorelle-test-probe-" + QUuid::createUuid().toString(QUuid::WithoutBraces),
                                 nullptr);
        const bool stored = await(probe.store({.accessToken = "probe",
                                               .idToken = "",
                                               .refreshToken = std::nullopt,
                                               .expiresAt = QDateTime::currentDateTimeUtc()}));
        await(probe.clear());
        return stored;
    }();
    return available;
}

class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service here: run under scripts/keyring-session";
        identity_.addUser({.email = "ada@example.com", .password = "correct horse", .name = "Ada Lovelace"});
        identity_.addUser({.email = "grace@example.com", .password = "battery staple", .name = "Grace Hopper"});
    }
    void TearDown() override {
        if (secretServiceAvailable()) await(CredentialsManager(service_, nullptr).clear());
    }

    AuthService::Setup setup(std::chrono::milliseconds browserWait = std::chrono::minutes(1)) const {
        return {.identity = IdentityConfig::fromJson(QByteArray::fromStdString(identity_.identityJson().dump()),
                                                     "https://api.example.com/"),
                .keychainService = service_,
                .openUrl = {},
                .browserWait = browserWait};
    }
    // What an earlier run left in the keyring.
    void storeBeforehand(const Credentials& c) { ASSERT_TRUE(await(CredentialsManager(service_, nullptr).store(c))); }
    Credentials issued(const std::string& email, int expiresInSeconds) {
        const auto t = identity_.issue(email);
        return {.accessToken = QString::fromStdString(t.accessToken),
                .idToken = QString::fromStdString(t.idToken),
                .refreshToken = QString::fromStdString(t.refreshToken),
                .expiresAt = QDateTime::currentDateTimeUtc().addSecs(expiresInSeconds)};
    }
    std::optional<Credentials> stored() const {
        auto entry = keyringEntry(service_);
        return entry ? CredentialsManager::decode(*entry) : std::nullopt;
    }
    static std::optional<QString> accessToken(AuthService& auth) {
        std::optional<std::optional<QString>> token;
        currentAccessToken(&auth, [&](std::optional<QString> t) { token = t; });
        EXPECT_TRUE(spinUntil([&] { return token.has_value(); }));
        return token.value_or(std::nullopt);
    }

    IdentityTestServer identity_;
    ScopedEnv trust_{"VANTORELLE_CA_FILE", identity_.caFile().string()};
    // An entry of its own for each test, so parallel tests never meet in the keyring.
    QString service_ = "vantorelle-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// The one test on the application's own entry: the keyring tool finds it under the application's name. It runs only
// in the throw-away keyring of scripts/keyring-session, never against the keyring of a developer's desktop session,
// whose real entry it would sign out.
class AuthServiceAppEntry : public AuthServiceTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariable("VANTORELLE_KEYRING_SESSION") != "1")
            GTEST_SKIP() << "the application's own entry is used only inside scripts/keyring-session";
        service_ = CredentialsManager::kService;
        AuthServiceTest::SetUp();
    }
};

TEST_F(AuthServiceAppEntry, SignInStoresTheEntrySignOutRemovesIt) {
    AuthService auth(setup());
    await(auth.signIn("ada@example.com", "wrong"));
    EXPECT_EQ(auth.state(), State::unknown);
    EXPECT_EQ(auth.lastError(), "Wrong email or password.");
    EXPECT_FALSE(keyringEntry(CredentialsManager::kService).has_value());

    await(auth.signIn("ada@example.com", "correct horse"));
    ASSERT_EQ(auth.state(), State::loggedIn);
    EXPECT_EQ(auth.user(), (AuthService::UserInfo{"Ada Lovelace", "ada@example.com"}));
    EXPECT_EQ(auth.lastError(), std::nullopt);
    // secret-tool lookup server durezu.quorvan.vantorelle.app user credentials
    const auto entry = keyringEntry("durezu.quorvan.vantorelle.app");
    ASSERT_TRUE(entry.has_value());
    const auto credentials = CredentialsManager::decode(*entry);
    ASSERT_TRUE(credentials.has_value()) << entry->toStdString();
    EXPECT_EQ(credentials->accessToken, accessToken(auth));
    EXPECT_TRUE(credentials->refreshToken.has_value());
    EXPECT_EQ(AuthService::userInfo(credentials->idToken).email, "ada@example.com");

    // A second sign-in replaces the user.
    await(auth.signIn("grace@example.com", "battery staple"));
    EXPECT_EQ(auth.user(), (AuthService::UserInfo{"Grace Hopper", "grace@example.com"}));

    auth.signOut();
    EXPECT_EQ(auth.state(), State::loggedOut);
    EXPECT_TRUE(spinUntil([] { return !keyringEntry(CredentialsManager::kService).has_value(); }));
    EXPECT_EQ(accessToken(auth), std::nullopt);
}

TEST_F(AuthServiceTest, SignUpSignsInOrReportsWhatFailed) {
    AuthService auth(setup());
    await(auth.signUp("new@example.com", "a new password"));
    ASSERT_EQ(auth.state(), State::loggedIn) << auth.lastErrorText().toStdString();
    EXPECT_EQ(auth.user(), (AuthService::UserInfo{std::nullopt, "new@example.com"}));

    // The address is taken: the sign-up's refusal, and no sign-in is tried.
    const size_t passwordGrants = identity_.grantCount("password");
    await(auth.signUp("ada@example.com", "another password"));
    EXPECT_EQ(auth.lastError(), "Invalid sign up");
    EXPECT_EQ(identity_.grantCount("password"), passwordGrants);
    EXPECT_EQ(auth.user()->email, "new@example.com");

    // Accepted, but the service wants the address verified first: the sign-in's refusal is the outcome.
    identity_.setRequireVerifiedEmail(true);
    await(auth.signUp("unverified@example.com", "a third password"));
    EXPECT_EQ(auth.lastError(), "Please verify your email before logging in.");
    EXPECT_EQ(auth.state(), State::loggedIn);
    EXPECT_EQ(auth.user()->email, "new@example.com");
}

TEST_F(AuthServiceTest, ResetPasswordAnswersWhetherTheServiceAccepted) {
    AuthService auth(setup());
    await(auth.signIn("ada@example.com", "wrong"));
    ASSERT_TRUE(auth.lastError().has_value());
    EXPECT_TRUE(await(auth.resetPassword("ada@example.com")));
    EXPECT_EQ(auth.lastError(), std::nullopt);

    identity_.http().route(
        "POST", IdentityTestServer::kResetPath,
        ScriptedReply{
            .status = 429,
            .body = R"({"error":"too_many_requests","error_description":"Too many requests. Try again later."})"});
    EXPECT_FALSE(await(auth.resetPassword("ada@example.com")));
    EXPECT_EQ(auth.lastError(), "Too many requests. Try again later.");
    EXPECT_EQ(auth.state(), State::unknown);
}

TEST_F(AuthServiceTest, RestoreSessionFromWhatTheKeyringHolds) {
    struct Case {
        const char* what;
        std::function<void()> before;
        State state;
        size_t refreshes;
    };
    const Case cases[] = {
        {"nothing stored", [] {}, State::loggedOut, 0},
        {"no refresh token",
         [&] {
             Credentials c = issued("ada@example.com", -60);
             c.refreshToken.reset();
             storeBeforehand(c);
         },
         State::loggedOut, 0},
        {"not our JSON",
         [&] {
             auto* job = new QKeychain::WritePasswordJob(service_);
             job->setKey(CredentialsManager::kKey);
             job->setTextData("a password someone else left here");
             bool done = false;
             QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
             job->start();
             ASSERT_TRUE(spinUntil([&] { return done; }));
             ASSERT_TRUE(keyringEntry(service_).has_value());
         },
         State::loggedOut, 0},
        {"still valid", [&] { storeBeforehand(issued("ada@example.com", 3600)); }, State::loggedIn, 0},
        {"expired", [&] { storeBeforehand(issued("ada@example.com", -60)); }, State::loggedIn, 1},
        {"expired and revoked",
         [&] {
             storeBeforehand(issued("ada@example.com", -60));
             identity_.revokeAll();
         },
         State::loggedOut, 1},
        // A renewed ID token, validly signed, for someone else: the session is not handed over to them.
        {"expired and renewed for another user",
         [&] {
             storeBeforehand(issued("ada@example.com", -60));
             identity_.setIdTokenMaker([this](const json& claims) {
                 json other = claims;
                 other["sub"] = "user|mallory@example.com";
                 return identity_.signingKey().sign(other);
             });
         },
         State::loggedOut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        await(CredentialsManager(service_, nullptr).clear());
        c.before();
        const auto before = stored();
        AuthService auth(setup());
        await(auth.signIn("ada@example.com", "wrong"));  // an old failure text, which restore must leave alone
        const size_t refreshes = identity_.grantCount("refresh_token"), requests = identity_.http().requestCount();
        await(auth.restoreSession());
        EXPECT_EQ(auth.state(), c.state);
        EXPECT_EQ(auth.lastError(), "Wrong email or password.");
        EXPECT_EQ(identity_.grantCount("refresh_token") - refreshes, c.refreshes);
        if (c.refreshes == 0) {
            EXPECT_EQ(identity_.http().requestCount(), requests);
        }
        if (c.state == State::loggedIn) {
            EXPECT_EQ(auth.user(), (AuthService::UserInfo{"Ada Lovelace", "ada@example.com"}));
        }
        if (c.refreshes == 1 && c.state == State::loggedIn) {
            // Renewed, rotated and stored: the next launch starts from the new tokens.
            ASSERT_TRUE(stored().has_value());
            EXPECT_NE(stored()->refreshToken, before->refreshToken);
            EXPECT_FALSE(stored()->expired());
        } else if (before) {
            EXPECT_EQ(stored(), before);  // a failed renewal keeps the entry
        }
    }
}

// A service that rotates refresh tokens takes a second use of one as theft and revokes the session. At launch the
// restore and the first upload both want credentials: they must share one renewal.
TEST_F(AuthServiceTest, OverlappingRequestsShareOneRenewalAndTheSessionSurvives) {
    storeBeforehand(issued("ada@example.com", -60));
    AuthService auth(setup());
    std::vector<std::optional<QString>> tokens;
    auto restored = auth.restoreSession();
    for (int i = 0; i < 3; ++i) currentAccessToken(&auth, [&](std::optional<QString> t) { tokens.push_back(t); });
    await(restored);
    ASSERT_TRUE(spinUntil([&] { return tokens.size() == 3; }));

    EXPECT_EQ(auth.state(), State::loggedIn);
    EXPECT_EQ(identity_.grantCount("refresh_token"), 1u);
    EXPECT_FALSE(identity_.reuseDetected());
    ASSERT_TRUE(tokens[0].has_value());
    EXPECT_EQ(tokens[1], tokens[0]);
    EXPECT_EQ(tokens[2], tokens[0]);
    EXPECT_EQ(stored()->accessToken, tokens[0]);  // stored before anyone was answered

    // The rotated token works the next time round.
    Credentials expiredAgain = *stored();
    expiredAgain.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    storeBeforehand(expiredAgain);
    AuthService nextLaunch(setup());
    await(nextLaunch.restoreSession());
    EXPECT_EQ(nextLaunch.state(), State::loggedIn);
    EXPECT_EQ(identity_.grantCount("refresh_token"), 2u);
    EXPECT_FALSE(identity_.reuseDetected());
}

TEST_F(AuthServiceTest, ARenewalWithoutNewRefreshOrIdTokenKeepsTheOldOnes) {
    const Credentials before = issued("ada@example.com", -60);
    storeBeforehand(before);
    identity_.setTokenReplyEditor([](json& reply) {
        reply.erase("refresh_token");
        reply.erase("id_token");
    });
    AuthService auth(setup());
    const auto token = accessToken(auth);
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(token, before.accessToken);
    const auto after = stored();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->accessToken, token);
    EXPECT_EQ(after->refreshToken, before.refreshToken);
    EXPECT_EQ(after->idToken, before.idToken);
}

// The request the browser made to the service's authorize page.
RecordedRequest authorizeRequest(IdentityTestServer& identity) {
    for (const auto& r : identity.http().requests())
        if (r.path == "/authorize") return r;
    ADD_FAILURE() << "the browser never reached the authorize page";
    return {};
}

// The browser as the user would drive it, scripted: each call of the opener starts a visit on a thread of its own.
struct Browser {
    std::filesystem::path ca;
    QUrl opened{};
    std::future<BrowserVisit> visit{};
    bool go = true;

    IdentityClient::UrlOpener opener() {
        return [this](const QUrl& url) {
            opened = url;
            if (go)
                visit = std::async(std::launch::async, [url, ca = ca] {
                    return browseTo(url.toString(QUrl::FullyEncoded).toStdString(), ca);
                });
            return true;
        };
    }
};

TEST_F(AuthServiceTest, BrowserSignInSignsTheBrowserUserIn) {
    identity_.setBrowserUser({.email = "g@example.com", .password = {}, .name = "Gee Oauth"});
    Browser browser{identity_.caFile()};
    AuthService auth(setup());
    auth.setUrlOpener(browser.opener());
    await(auth.signIn(QStringLiteral("google-oauth2")));
    ASSERT_EQ(auth.state(), State::loggedIn) << auth.lastErrorText().toStdString();
    EXPECT_EQ(auth.user(), (AuthService::UserInfo{"Gee Oauth", "g@example.com"}));
    EXPECT_EQ(authorizeRequest(identity_).param("connection"), "google-oauth2");
    EXPECT_EQ(browser.visit.get().status, 200);
    EXPECT_TRUE(stored().has_value());
}

TEST_F(AuthServiceTest, AnAbandonedBrowserSignInChangesNothing) {
    Browser browser{identity_.caFile()};
    browser.go = false;  // the user closes the browser tab
    AuthService auth(setup(std::chrono::milliseconds(300)));
    auth.setUrlOpener(browser.opener());
    await(auth.signIn("ada@example.com", "wrong"));
    await(auth.signIn(QStringLiteral("apple")));
    EXPECT_EQ(auth.state(), State::unknown);
    EXPECT_EQ(auth.lastError(), "Wrong email or password.");

    // Cancelled from the screen: the same.
    AuthService patient(setup());
    patient.setUrlOpener(browser.opener());
    auto pending = patient.signIn(QStringLiteral("apple"));
    ASSERT_TRUE(spinUntil([&] { return !browser.opened.isEmpty(); }));
    patient.cancelBrowserSignIn();
    await(pending);
    EXPECT_EQ(patient.state(), State::unknown);
    EXPECT_EQ(patient.lastError(), std::nullopt);
    EXPECT_EQ(identity_.grantCount("authorization_code"), 0u);
}

// Another local program that knows the listener's port pushes its own code: without the sign-in's state it is
// turned away, and the user's own sign-in still completes.
TEST_F(AuthServiceTest, AForgedCallbackDoesNotCompleteTheSignIn) {
    Browser browser{identity_.caFile()};
    browser.go = false;
    AuthService auth(setup());
    auth.setUrlOpener(browser.opener());
    auto pending = auth.signIn(QStringLiteral("google-oauth2"));
    ASSERT_TRUE(spinUntil([&] { return !browser.opened.isEmpty(); }));
    const QString redirect = browser.opened.resolved(QUrl("/callback")).toString();

    auto forged = std::async(std::launch::async, [&] {
        return browseTo(redirect.toStdString() + "?code=attackers-code&state=guessed", identity_.caFile());
    });
    ASSERT_TRUE(spinUntil([&] { return forged.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(forged.get().body.find("This sign-in link is out of date."), std::string::npos);
    EXPECT_FALSE(pending.isFinished());
    EXPECT_EQ(auth.state(), State::unknown);

    auto real = std::async(std::launch::async, [&] {
        return browseTo(browser.opened.toString(QUrl::FullyEncoded).toStdString(), identity_.caFile());
    });
    await(pending);
    EXPECT_EQ(real.get().status, 200);
    EXPECT_EQ(auth.state(), State::loggedIn);
    EXPECT_EQ(identity_.grantCount("authorization_code"), 1u);
}

// Another local user reads the address the browser is opened with (it is on the opener's command line, in /proc for
// everyone to see) and gets there before the browser: they learn the sign-in's state, nonce and code challenge,
// authorize with them as themselves, and send their code back with our state. Were that code taken, the program would
// be signed in to their account, and the user's practice takes would be uploaded under it. The browser's own visit to
// the one-time address ends the sign-in: nothing is signed in and nothing is stored.
TEST_F(AuthServiceTest, ACodeInjectedByAnotherLocalUserEndsTheSignInWithAnError) {
    const auto ca = identity_.caFile();
    Browser browser{ca};
    browser.go = false;  // the browser is slower than the attacker
    AuthService auth(setup());
    auth.setUrlOpener(browser.opener());
    auto pending = auth.signIn(QStringLiteral("google-oauth2"));
    ASSERT_TRUE(spinUntil([&] { return !browser.opened.isEmpty(); }));
    const std::string opened = browser.opened.toString(QUrl::FullyEncoded).toStdString();
    auto offThread = [](auto work) {
        auto done = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(spinUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return done.get();
    };

    // The attacker reads the authorize address from what was opened (it may be that address itself)...
    std::string authorize = opened;
    if (!opened.starts_with(identity_.domain()))
        authorize = offThread([&] { return browseTo(opened, ca, false); }).location;
    ASSERT_TRUE(authorize.starts_with(identity_.domain() + "/authorize?")) << authorize;
    // ...and signs in there as themselves, keeping the redirect with their code for later.
    identity_.setBrowserUser({.email = "mallory@example.com", .password = {}, .name = "Mallory"});
    const std::string injected = offThread([&] { return browseTo(authorize, ca, false); }).location;
    ASSERT_NE(injected.find("code="), std::string::npos) << injected;

    // The user's browser arrives, and the attacker sends their code.
    identity_.setBrowserUser({.email = "g@example.com", .password = {}, .name = "Gee Oauth"});
    const BrowserVisit real = offThread([&] { return browseTo(opened, ca); });
    const BrowserVisit attack = offThread([&] { return browseTo(injected, ca); });
    await(pending);

    EXPECT_EQ(auth.state(), State::unknown);
    EXPECT_EQ(auth.lastError(),
              "The sign-in was stopped because its browser link was opened twice. Please sign in "
              "again.");
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(identity_.grantCount("authorization_code"), 0u);
    EXPECT_EQ(real.status, 400);
    EXPECT_NE(real.body.find("This sign-in link was already used."), std::string::npos);
    EXPECT_NE(attack.status, 200);
}

TEST_F(AuthServiceTest, BrowserSignInFailuresSetTheErrorAndStoreNothing) {
    struct Case {
        const char* what;
        std::function<void()> script;
        QString text;
    };
    const Case cases[] = {
        {"the service sends an error back",
         [&] { identity_.setBrowserError("access_denied", "User did not authorize the request"); },
         "User did not authorize the request"},
        {"an edited ID token",
         [&] {
             identity_.setIdTokenMaker([this](const json& claims) {
                 json forged = claims;
                 forged["email"] = "mallory@example.com";
                 const std::string real = identity_.signingKey().sign(claims);
                 const size_t first = real.find('.'), last = real.rfind('.');
                 return real.substr(0, first + 1) + base64Url(forged.dump()) + real.substr(last);
             });
         },
         "The sign-in service sent an ID token that failed its checks."},
        {"an ID token signed by another key",
         [&] {
             auto foreign = std::make_shared<TestSigningKey>(identity_.signingKey().keyId());
             identity_.setIdTokenMaker([foreign](const json& claims) { return foreign->sign(claims); });
         },
         "The sign-in service sent an ID token that failed its checks."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        Browser browser{identity_.caFile()};
        AuthService auth(setup());
        auth.setUrlOpener(browser.opener());
        await(auth.signIn(QStringLiteral("google-oauth2")));
        EXPECT_EQ(auth.state(), State::unknown);
        EXPECT_EQ(auth.lastError(), c.text);
        EXPECT_FALSE(stored().has_value());
        identity_.setBrowserError(std::nullopt);
        identity_.setIdTokenMaker([this](const json& claims) { return identity_.signingKey().sign(claims); });
    }
}

}  // namespace
}  // namespace vantorelle
