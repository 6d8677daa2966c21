/*
 * Checks how the account code behaves when something it relies on is absent or malformed: a
 * readable token, a complete configuration or a keyring. Hand-made tokens go straight to the
 * static claim reader, configuration texts go to the parser, and a service without configuration
 * has to refuse its callers. The last test does a full password sign-in against a test identity
 * server, then searches the disk for what it left behind. Results arrive through a QFuture or a
 * callback, so the tests wait in spinUntil before they read state. Environment variables redirect
 * folders and trust, and are set before the code under test runs.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <future>

#include "account/auth_service.h"
#include "tests/support/identity_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signing_key.h"

namespace vantorelle {
namespace {

using namespace vantorelle::testing;
using UserInfo = AuthService::UserInfo;

TEST(AuthServiceUserInfo, ReadsTheDisplayClaimsOfAnyTokenShape) {
    const std::string header = base64Url(R"({"alg":"RS256"})");
    // The third piece is the same fixed text for every payload, so no token here is really signed:
    // the readable rows pass only because userInfo reads claims without verifying a signature.
    auto token = [&](const std::string& payload) { return QString::fromStdString(header + "." + payload + ".c2ln"); };
    const std::string both = base64Url(R"({"name":"Ada Lovelace","email":"ada@example.com"})");
    // Characters whose standard Base64 holds "+" and "/", so the base64url form holds "-" and "_".
    const std::string urlSafe = base64Url(R"({"name":">>>???","email":"e@example.com"})");
    // These checks guard the test data: if the payload were edited so that its encoding lost these
    // characters or its odd length, the "base64url without padding" row would still pass but prove
    // nothing.
    ASSERT_NE(urlSafe.find('-'), std::string::npos);
    ASSERT_NE(urlSafe.find('_'), std::string::npos);
    ASSERT_NE(urlSafe.size() % 4, 0u);  // and it needs padding put back

    struct Case {
        const char* what;
        QString token;
        UserInfo expected;
    };
    const UserInfo ada{"Ada Lovelace", "ada@example.com"};
    // An expected {} means that neither claim is read. Empty pieces don't count: ".h..p.s." still
    // leaves three, while two or four real pieces give nothing. A claim of the wrong type drops
    // only itself, so the number 42 loses the name but keeps the email. "eyJuY" has 5 characters,
    // and 5 % 4 leaves one, whose 6 bits can't fill a byte.
    const Case cases[] = {
        {"three pieces", token(both), ada},
        {"base64url without padding", token(urlSafe), {">>>???", "e@example.com"}},
        {"stray dots around and between the pieces", QString::fromStdString("." + header + ".." + both + ".c2ln."),
         ada},
        {"two pieces", QString::fromStdString(header + "." + both), {}},
        {"four pieces", token(both) + ".more", {}},
        {"an empty token", "", {}},
        {"a name that is not text",
         token(base64Url(R"({"name":42,"email":"n@example.com"})")),
         {std::nullopt, "n@example.com"}},
        {"neither claim", token(base64Url(R"({"sub":"x"})")), {}},
        {"a JSON array", token(base64Url(R"([{"name":"Ada"}])")), {}},
        {"a JSON string", token(base64Url(R"("Ada")")), {}},
        {"not JSON", token(base64Url("name=Ada")), {}},
        {"a character outside the alphabet", token("eyJuYW1lIjoiQWRhIn0*"), {}},
        {"a length that leaves one over", token("eyJuY"), {}},
        {"padding in the middle", token("eyJu=YW1lIjoiQWRhIn0"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserInfo info = AuthService::userInfo(c.token);
        EXPECT_EQ(info.name, c.expected.name);
        EXPECT_EQ(info.email, c.expected.email);
    }
}

// A build without identity.json: nothing reaches any service, restore ends in `skipped` and sign-in says why.
TEST(AuthServiceNotSetUp, SkipsRestoreAndRefusesEverySignInWithoutARequest) {
    IdentityTestServer identity;  // would see any request that went out
    AuthService auth(AuthService::Setup{.identity = std::nullopt, .keychainService = "vantorelle-test-not-set-up"});
    auto restored = auth.restoreSession();
    ASSERT_TRUE(spinUntil([&] { return restored.isFinished(); }));
    EXPECT_EQ(auth.state(), AuthService::State::skipped);

    const QString text = "Sign-in isn't set up in this build (identity.json is missing or incomplete).";
    // Covers both password calls and the browser overload, which takes only a connection name.
    for (auto start : std::initializer_list<std::function<QFuture<void>()>>{
             [&] { return auth.signIn("a@example.com", "password1"); },
             [&] { return auth.signUp("a@example.com", "password1"); },
             [&] { return auth.signIn(QStringLiteral("google-oauth2")); }}) {
        // Without this, the text left by the previous attempt would satisfy the check even if the
        // current one set no error.
        auth.clearLastError();
        auto done = start();
        ASSERT_TRUE(spinUntil([&] { return done.isFinished(); }));
        EXPECT_EQ(auth.lastError(), text);
        EXPECT_EQ(auth.state(), AuthService::State::skipped);
    }
    // A reset reports refusal through its own bool result, so the future still finishes normally.
    auto reset = auth.resetPassword("a@example.com");
    ASSERT_TRUE(spinUntil([&] { return reset.isFinished(); }));
    EXPECT_FALSE(reset.result());

    // The outer optional tells whether the callback has run, the inner one is its answer. With a
    // single optional, "not answered yet" and "answered without a token" would look the same.
    std::optional<std::optional<QString>> token;
    currentAccessToken(&auth, [&](std::optional<QString> t) { token = t; });
    ASSERT_TRUE(spinUntil([&] { return token.has_value(); }));
    EXPECT_EQ(*token, std::nullopt);
    EXPECT_EQ(identity.http().requestCount(), 0u);
}

TEST(AuthServiceNotSetUp, IdentityJsonNeedsEveryKeyAndAnHttpsDomain) {
    const QByteArray good =
        R"({"domain":"https://id.example.com/","client_id":"c","signup_path":"/s","reset_path":"/r"})";
    // The domain loses its trailing slash, but the second argument becomes the audience unchanged,
    // slash included.
    auto config = IdentityConfig::fromJson(good, "https://api.example.com/");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->domain, "https://id.example.com");
    EXPECT_EQ(config->audience, "https://api.example.com/");
    // Scheme and host have no case: kept in the form the service's own documents use.
    const auto mixed = IdentityConfig::fromJson(
        R"({"domain":"httPs://Id.EXAMPLE.com/","client_id":"c","signup_path":"/s","reset_path":"/r"})", "");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->domain, "https://id.example.com");
    // After three inputs that aren't a JSON object, each row breaks one rule: no domain, plain
    // http, a path after the host, an empty client_id, a signup_path without its leading slash, no
    // reset_path, and a client_id that is a number.
    for (const char* bad :
         {"", "[]", "not json", R"({"client_id":"c","signup_path":"/s","reset_path":"/r"})",
          R"({"domain":"http://id.example.com","client_id":"c","signup_path":"/s","reset_path":"/r"})",
          R"({"domain":"https://id.example.com/tenant","client_id":"c","signup_path":"/s","reset_path":"/r"})",
          R"({"domain":"https://id.example.com","client_id":"","signup_path":"/s","reset_path":"/r"})",
          R"({"domain":"https://id.example.com","client_id":"c","signup_path":"s","reset_path":"/r"})",
          R"({"domain":"https://id.example.com","client_id":"c","signup_path":"/s"})",
          R"({"domain":"https://id.example.com","client_id":7,"signup_path":"/s","reset_path":"/r"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IdentityConfig::fromJson(bad, "").has_value());
    }

    // Read from the first resource folder that has the file; none at all means not set up.
    TempDir dir;
    // A colon separates the folders, searched in order. Neither exists yet, so the first load
    // finds nothing; later only "other" is created, which shows that a missing "main" is passed
    // over and that the earlier miss isn't remembered.
    ScopedEnv resources("VANTORELLE_RESOURCES", (dir / "main").string() + ":" + (dir / "other").string());
    EXPECT_FALSE(IdentityConfig::load().has_value());
    QDir().mkpath(QString::fromStdString((dir / "other").string()));
    QFile file(QString::fromStdString((dir / "other" / "identity.json").string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(good);
    // QFile buffers its writes, so the file must be closed before load reads it through another
    // handle.
    file.close();
    ASSERT_TRUE(IdentityConfig::load().has_value());
    EXPECT_EQ(IdentityConfig::load()->clientId, "c");
}

// With no Secret Service at all, the session still lasts the run, and no token lands in a file anywhere.
TEST(AuthServiceWithoutKeyring, SignInLastsTheRunAndWritesNoSecretToAnyFile) {
    TempDir home;
    // Nothing creates this socket, so a connection to the session bus fails even on a desktop with
    // a running keyring.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
    ScopedEnv homeDir("HOME", home.path().string());
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
    ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
    ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "run").string());

    IdentityTestServer identity;
    ScopedEnv trust("VANTORELLE_CA_FILE", identity.caFile().string());
    const std::string password = "correct horse battery";
    identity.addUser({.email = "ada@example.com", .password = password, .name = "Ada"});
    // Declared after the temporary folder, the variables and the server, so the service is
    // destroyed before any of them.
    AuthService auth(AuthService::Setup{
        .identity = IdentityConfig::fromJson(QByteArray::fromStdString(identity.identityJson().dump()), ""),
        .keychainService = "vantorelle-test-no-keyring"});

    auto signedIn = auth.signIn("ada@example.com", QString::fromStdString(password));
    ASSERT_TRUE(spinUntil([&] { return signedIn.isFinished(); }));
    ASSERT_EQ(auth.state(), AuthService::State::loggedIn) << auth.lastErrorText().toStdString();
    EXPECT_EQ(auth.userEmail(), "ada@example.com");

    std::optional<std::optional<QString>> token;
    currentAccessToken(&auth, [&](std::optional<QString> t) { token = t; });
    ASSERT_TRUE(spinUntil([&] { return token.has_value(); }));
    // Must be an ASSERT: the lines below dereference the inner optional.
    ASSERT_TRUE(token->has_value());
    EXPECT_TRUE((*token)->startsWith("at-"));

    // The stored entry did not reach any keyring: a fresh store finds nothing to renew.
    CredentialsManager fresh("vantorelle-test-no-keyring", nullptr);
    // The service name has to match the one given to auth; under another name the store would be
    // empty anyway.
    auto renewable = fresh.canRenew();
    ASSERT_TRUE(spinUntil([&] { return renewable.isFinished(); }));
    EXPECT_FALSE(renewable.result());

    // QDir::Hidden is needed because dotfiles are otherwise skipped, and a leaked secret could sit
    // in one.
    QDirIterator files(QString::fromStdString(home.path().string()), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // A file that can't be read stops the test, since skipping it would hide whatever it
        // holds.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_FALSE(bytes.contains((*token)->toUtf8())) << file.fileName().toStdString();
        // The access token and the password are searched for whole, but this is a bare prefix: any
        // file under home with these three characters fails the test, whatever the reason.
        EXPECT_FALSE(bytes.contains("rt-")) << file.fileName().toStdString();
        EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(password))) << file.fileName().toStdString();
    }
}

}  // namespace
}  // namespace vantorelle
