/*
 * Runs IdentityClient calls against a local scripted identity service and checks both what the
 * caller gets back and what the service received. Each test builds a Service, scripts any unusual
 * replies or ID tokens before the call starts, then hands the returned QFuture to failureOf. That
 * helper turns the main loop until the call ends and reduces the outcome to an optional
 * IdentityError, with nullopt for success. Afterwards the tests read the requests the service
 * recorded, to compare fields or count fetches.
 */
#include "platform/identity/identity.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <future>

#include "tests/support/identity_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace vantorelle::testing;
using nlohmann::json;

// Sent under two names: password sign-in carries it as the form field "realm", sign-up and
// password reset as the JSON field "connection".
constexpr char kRealm[] = "Username-Password-Authentication";
// In OpenID Connect, offline_access is the scope that asks for a refresh token, which the password
// test expects to receive.
constexpr char kScope[] = "openid profile email offline_access";
// Everything a form or JSON body must carry unchanged: separators, quotes, a plus, non-ASCII letters, a blank.
const QString kEmail = QString::fromUtf8("zoë+test@example.com");
// The %20 is three literal characters: if the percent sign went out unescaped, the service would
// decode it to a blank and the comparison of the form would fail. Likewise a bare & would cut the
// value short and start another field.
const QString kPassword = QString::fromUtf8("p&ss=w+rd \"q\" 'é' %20;");

// Turns the outcome of a call into a value that tests can compare. The future is taken by value,
// but copies of a QFuture share one state, so the caller's own copy can still give the result
// afterwards. An exception of another type isn't caught here and fails the test through
// GoogleTest.
template <class T>
std::optional<IdentityError> failureOf(QFuture<T> future) {
    // Waits by turning the main loop instead of blocking, so work delivered on this thread can
    // still run. The 60 s are a backstop for a call that hangs, not a limit under test.
    EXPECT_TRUE(spinUntil([&] { return future.isFinished(); }, std::chrono::seconds(60)));
    try {
        // Once the future has finished this doesn't wait; it is called because it rethrows the
        // exception stored in the future.
        future.waitForFinished();
    } catch (const IdentityError& e) {
        return e;
    }
    return std::nullopt;
}

// Passes the service's settings through fromJson as text, so the parser is exercised too. The
// second argument is the audience, which comes back in the token form and in the authorize
// request.
IdentityConfig configFor(const IdentityTestServer& server) {
    auto c =
        IdentityConfig::fromJson(QByteArray::fromStdString(server.identityJson().dump()), "https://api.example.com/");
    // GoogleTest's ASSERT macros need a function returning void, so a failure is only recorded
    // here and the next line falls back to a default config instead of reading an empty optional.
    EXPECT_TRUE(c.has_value());
    return c.value_or(IdentityConfig{});
}

// A service of its own for each test, trusted for as long as it lives, with one user.
struct Service {
    Service() { identity.addUser({.email = kEmail.toStdString(), .password = kPassword.toStdString(), .name = "Zoë"}); }
    // The order of these members matters: trust and config both read identity in their
    // initialisers, so identity has to be declared first. The constructor's body adds the user
    // after all three exist.
    IdentityTestServer identity;
    ScopedEnv trust{"VANTORELLE_CA_FILE", identity.caFile().string()};
    IdentityConfig config = configFor(identity);
};

TEST(IdentityClient, PasswordSignInSendsTheValuesAsTypedAndChecksTheIdToken) {
    Service s;
    auto future = IdentityClient(s.config).signIn(kEmail, kPassword, kRealm, kScope);
    // Has to stop the test on failure, because result() on the next line would rethrow the stored
    // error.
    ASSERT_EQ(failureOf(future), std::nullopt);
    const Credentials c = future.result();
    EXPECT_TRUE(c.accessToken.startsWith("at-"));
    EXPECT_TRUE(c.refreshToken.has_value());
    // expiresAt is a point in time and "now" is read afresh here, so the time the sign-in took
    // counts against the margin. The bound of 86000 s is 23 h 53 min 20 s, a little under a day.
    EXPECT_GT(c.expiresAt, QDateTime::currentDateTimeUtc().addSecs(86000));

    std::vector<std::pair<std::string, std::string>> form;
    // Requests to other paths are passed over. If no token request was made, form stays empty and
    // the comparison below fails.
    for (const auto& r : s.identity.http().requests())
        if (r.path == "/oauth/token") form = decodeForm(r.body);
    // A vector of pairs, not a map: the order of the fields counts, and an extra or repeated field
    // fails the test as well.
    const std::vector<std::pair<std::string, std::string>> expected = {{"grant_type", "password"},
                                                                       {"username", kEmail.toStdString()},
                                                                       {"password", kPassword.toStdString()},
                                                                       {"realm", kRealm},
                                                                       {"scope", kScope},
                                                                       {"audience", "https://api.example.com/"},
                                                                       {"client_id", IdentityTestServer::kClientId}};
    EXPECT_EQ(form, expected);
}

// identity.json written by hand, with the scheme in capitals: the same service, and sign-in works.
TEST(IdentityClient, ADomainWrittenInOtherLettersIsTheSameService) {
    Service s;
    json file = s.identity.identityJson();
    const std::string domain = file["domain"];
    file["domain"] = "HTTPS" + domain.substr(5) + "/";
    const auto config = IdentityConfig::fromJson(QByteArray::fromStdString(file.dump()), "https://api.example.com/");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(failureOf(IdentityClient(*config).signIn(kEmail, kPassword, kRealm, kScope)), std::nullopt);
}

TEST(IdentityClient, SignUpAndResetSendJsonWithTheValuesAsTyped) {
    Service s;
    ASSERT_EQ(failureOf(IdentityClient(s.config).signUp("new@example.com", kPassword, kRealm)), std::nullopt);
    ASSERT_EQ(failureOf(IdentityClient(s.config).resetPassword(kEmail, kRealm)), std::nullopt);
    const auto requests = s.identity.http().requests();
    // Exactly two requests: neither call looks anything up first. It must be an ASSERT because the
    // entries are indexed below.
    ASSERT_EQ(requests.size(), 2u);
    // Compared as parsed JSON, so the order of the fields doesn't matter, but a missing or
    // additional field does.
    EXPECT_EQ(json::parse(requests[0].body), (json{{"client_id", IdentityTestServer::kClientId},
                                                   {"email", "new@example.com"},
                                                   {"password", kPassword.toStdString()},
                                                   {"connection", kRealm}}));
    EXPECT_EQ(
        json::parse(requests[1].body),
        (json{{"client_id", IdentityTestServer::kClientId}, {"email", kEmail.toStdString()}, {"connection", kRealm}}));

    // The same address again: the service refuses in its own words (an object "description" is not words).
    auto again = failureOf(IdentityClient(s.config).signUp("new@example.com", kPassword, kRealm));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text(), "Invalid sign up");
    // Uses an address not signed up before, so the refusal can only be about the password.
    auto weak = failureOf(IdentityClient(s.config).signUp("other@example.com", "short", kRealm));
    ASSERT_TRUE(weak.has_value());
    EXPECT_EQ(weak->text(), "Password is too weak");
}

// Each row spoils one thing in an otherwise working service, then runs the same password sign-in
// and compares the kind of error and the start of its text.
TEST(IdentityClient, AnswersThatCannotBeUsedFailClearly) {
    using Kind = IdentityError::Kind;
    auto route = [](const char* method, const char* path, ScriptedReply reply) {
        // Captures by copy because the script runs long after route has returned and its reply
        // parameter is gone. The method and path pointers stay valid as they point to string
        // literals.
        return [=](IdentityTestServer& server) { server.http().route(method, path, reply); };
    };
    // Serves a discovery document in which a row can spoil one field alone: an empty issuer stands
    // for the server's own, so the http endpoint row fails for its endpoint and not for its
    // issuer.
    auto discovery = [](IdentityTestServer& server, const char* issuer, const std::string& tokenEndpoint) {
        server.http().route("GET", "/.well-known/openid-configuration",
                            ScriptedReply{.body = json{{"issuer", issuer[0] ? issuer : server.issuer().c_str()},
                                                       {"authorization_endpoint", server.domain() + "/authorize"},
                                                       {"token_endpoint", tokenEndpoint},
                                                       {"jwks_uri", server.domain() + "/.well-known/jwks.json"}}
                                                      .dump()});
    };
    auto claimsEdit = [](const char* claim, json value) {
        return [=](IdentityTestServer& server) {
            // Changes one claim and signs again with the service's real key, so the signature
            // holds and only the claim can be the cause of the refusal. Holding the server by
            // reference works because the server itself owns this function.
            server.setIdTokenMaker([&server, claim, value](json claims) {
                claims[claim] = value;
                return server.signingKey().sign(claims);
            });
        };
    };
    struct Case {
        const char* what;
        std::function<void(IdentityTestServer&)> script;
        Kind kind;
        QString text;  // the start of the text
    };
    // The row over the cap sends 1024 * 1024 + 1 = 1,048,577 bytes, one more than 1 MiB. The
    // redirect row expects an error, so a 302 from the token endpoint must not be followed.
    const Case cases[] = {
        {"the wrong password",
         [](IdentityTestServer& server) {
             // Registers the same address with another password, which makes kPassword, still sent
             // by the sign-in, the wrong one.
             server.addUser({kEmail.toStdString(), "other"});
         },
         Kind::service, "Wrong email or password."},
        {"an HTML error page",
         route("POST", "/oauth/token", {.status = 502, .body = "<html>Bad gateway</html>", .contentType = "text/html"}),
         Kind::badReply, "The sign-in service answered with HTTP 502."},
        {"an HTML page as success",
         route("POST", "/oauth/token", {.body = "<html>Hi</html>", .contentType = "text/html"}), Kind::badReply,
         "The sign-in service sent an answer that couldn't be used."},
        {"an answer over the cap", route("POST", "/oauth/token", {.body = std::string(1024 * 1024 + 1, 'x')}),
         Kind::badReply, "The sign-in service sent an answer that is too large."},
        {"a redirect", route("POST", "/oauth/token", {.status = 302, .headers = {{"Location", "https://127.0.0.1/"}}}),
         Kind::badReply, "The sign-in service answered with a redirect"},
        {"no access token",
         [](IdentityTestServer& server) { server.setTokenReplyEditor([](json& r) { r.erase("access_token"); }); },
         Kind::badReply, "The sign-in service sent an answer that couldn't be used."},
        {"no ID token",
         [](IdentityTestServer& server) { server.setTokenReplyEditor([](json& r) { r.erase("id_token"); }); },
         Kind::badReply, "The sign-in service sent an answer that couldn't be used."},
        {"an ID token signed by someone else",
         [](IdentityTestServer& server) {
             // Takes the same key id as the service's key, so the lookup by id finds a key and it
             // is the signature that fails. With a different id the row would test the unknown key
             // path instead.
             auto foreign = std::make_shared<TestSigningKey>(server.signingKey().keyId());
             server.setIdTokenMaker([foreign](const json& claims) { return foreign->sign(claims); });
         },
         Kind::badReply, "The sign-in service sent an ID token that failed its checks."},
        {"an ID token for another client", claimsEdit("aud", "another-client"), Kind::badReply,
         "The sign-in service sent an ID token that failed its checks."},
        {"an ID token from another issuer", claimsEdit("iss", "https://other.example.com/"), Kind::badReply,
         "The sign-in service sent an ID token that failed its checks."},
        {"an expired ID token", claimsEdit("exp", 1000), Kind::badReply,
         "The sign-in service sent an ID token that failed its checks."},
        {"discovery naming another issuer",
         [&](IdentityTestServer& server) {
             discovery(server, "https://other.example.com/", server.domain() + "/oauth/token");
         },
         Kind::badReply, "The sign-in service's configuration couldn't be used."},
        {"discovery with an http endpoint",
         [&](IdentityTestServer& server) { discovery(server, "", "http://127.0.0.1:1/oauth/token"); }, Kind::badReply,
         "The sign-in service's configuration couldn't be used."},
        {"signing keys that are not a key set", route("GET", "/.well-known/jwks.json", {.body = "[]"}), Kind::badReply,
         "The sign-in service's signing keys couldn't be read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service per row keeps one row's routes and token makers from reaching the next.
        Service s;
        c.script(s.identity);
        auto error = failureOf(IdentityClient(s.config).signIn(kEmail, kPassword, kRealm, kScope));
        // Leaves the whole test, not just this row: after a sign-in that unexpectedly succeeds,
        // the later rows don't run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_TRUE(error->text().startsWith(c.text)) << error->text().toStdString();
        // Whatever went wrong, the text must not carry the password along.
        EXPECT_FALSE(error->text().contains(kPassword));
    }
}

TEST(IdentityClient, AnUnreachableOrStalledServiceFailsWithinItsLimits) {
    RefusingPort refusing;
    IdentityConfig config;
    config.domain = QString::fromStdString(refusing.url(""));
    config.clientId = "c";
    auto refused = failureOf(IdentityClient(config).signIn(kEmail, kPassword, kRealm, kScope));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), IdentityError::Kind::unreachable);
    // Only the start is compared, since the reason after the colon depends on the system.
    EXPECT_TRUE(refused->text().startsWith("Couldn't reach the sign-in service: ")) << refused->text().toStdString();

    Service s;
    s.config.requestLimit = std::chrono::seconds(2);
    s.identity.http().hold();  // the service takes the request and never answers
    QElapsedTimer clock;
    clock.start();
    auto stalled = failureOf(IdentityClient(s.config).signIn(kEmail, kPassword, kRealm, kScope));
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->kind(), IdentityError::Kind::unreachable);
    // failureOf alone would accept an end after up to 60 s. This bound shows that the 2 s
    // requestLimit took effect, with ample room for a slow machine.
    EXPECT_LT(clock.elapsed(), 15'000);
    s.identity.http().release();
}

TEST(IdentityClient, AnUnknownKeyIdFetchesTheKeysOnceMore) {
    Service s;
    // The service starts signing with a new key that its published set shows only from the second fetch on.
    auto rotated = std::make_shared<TestSigningKey>("rotated");
    s.identity.setIdTokenMaker([rotated](const json& claims) { return rotated->sign(claims); });
    // Shared ownership because the handler stored in the route keeps using the counter, and atomic
    // because the handler may run on another thread.
    auto fetches = std::make_shared<std::atomic<int>>(0);
    s.identity.http().route("GET", "/.well-known/jwks.json", [&, fetches, rotated](const RecordedRequest&) {
        json keys = {s.identity.signingKey().jwk()};
        // Counts before comparing: the first fetch makes it 1 and shows the old key alone, the
        // second makes it 2 and adds the rotated key.
        if (++*fetches > 1) keys.push_back(rotated->jwk());
        return ScriptedReply{.body = json{{"keys", keys}}.dump()};
    });
    EXPECT_EQ(failureOf(IdentityClient(s.config).signIn(kEmail, kPassword, kRealm, kScope)), std::nullopt);
    EXPECT_EQ(s.identity.requestCount("/.well-known/jwks.json"), 2u);

    // A key that never appears: two looks, then a failure.
    auto unknown = std::make_shared<TestSigningKey>("never-published");
    s.identity.setIdTokenMaker([unknown](const json& claims) { return unknown->sign(claims); });
    auto error = failureOf(IdentityClient(s.config).signIn(kEmail, kPassword, kRealm, kScope));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "The sign-in service sent an ID token that failed its checks.");
    // The count is cumulative: 2 from the sign-in above plus 2 from this one. The new client
    // looked for itself and stopped after its second look.
    EXPECT_EQ(s.identity.requestCount("/.well-known/jwks.json"), 4u);
}

TEST(IdentityClient, BrowserSignInAsksForPkceStateNonceAndAFreshPrompt) {
    Service s;
    s.identity.setBrowserUser({.email = "g@example.com", .password = {}, .name = "Gee"});
    std::future<BrowserVisit> visit;
    QUrl opened;
    auto future = IdentityClient(s.config).browserSignIn(
        "google-oauth2", kScope,
        [&](const QUrl& url) {
            opened = url;
            // The visit runs on its own thread because the local address is served from the main
            // loop, which a blocking visit here would stall. The URL and CA path are copied, as
            // the thread may outlive this callback; opened and visit are held by reference and
            // live until the end of the test.
            visit = std::async(std::launch::async, [url, ca = s.identity.caFile()] {
                return browseTo(url.toString(QUrl::FullyEncoded).toStdString(), ca);
            });
            return true;
        },
        std::chrono::minutes(1));
    ASSERT_EQ(failureOf(future), std::nullopt);
    EXPECT_EQ(future.result().idToken.isEmpty(), false);
    // Stays invalid if the opener was never called, and get() must not be used on such a future.
    ASSERT_TRUE(visit.valid());
    const BrowserVisit page = visit.get();
    EXPECT_EQ(page.status, 200);
    // The page cannot know yet whether the sign-in worked: the program says so.
    EXPECT_NE(page.body.find("Return to Vantorelle"), std::string::npos);
    EXPECT_EQ(page.body.find("signed in."), std::string::npos);

    // The browser is handed only a one-time local address; the values that tie the redirect to this sign-in reach
    // the service through the redirect it answers with, never through the opener's command line.
    EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:[0-9]+/start/[A-Za-z0-9_-]{43}$")
                    .match(opened.toString(QUrl::FullyEncoded))
                    .hasMatch())
        << opened.toString().toStdString();
    const auto requests = s.identity.http().requests();
    // An iterator into the local requests above, so that copy has to stay alive while authorize is
    // used.
    const auto authorize =
        std::find_if(requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.path == "/authorize"; });
    ASSERT_NE(authorize, requests.end());
    for (const char* secret : {"state", "nonce", "code_challenge"}) {
        SCOPED_TRACE(secret);
        // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character, rounded
        // up. An S256 challenge is a SHA-256 digest, so it has that length, and state and nonce
        // match it. A missing parameter gives 0 and fails.
        EXPECT_EQ(authorize->param(secret).value_or("").size(), 43u);
        EXPECT_FALSE(opened.toString().contains(QString::fromStdString(authorize->param(secret).value_or("-"))));
    }
    EXPECT_EQ(authorize->param("response_type"), "code");
    EXPECT_EQ(authorize->param("connection"), "google-oauth2");
    EXPECT_EQ(authorize->param("audience"), "https://api.example.com/");
    EXPECT_EQ(authorize->param("scope"), kScope);
    // Under OpenID Connect this asks the service to make the user log in again even if the browser
    // still has a session.
    EXPECT_EQ(authorize->param("prompt"), "login");
    EXPECT_EQ(authorize->param("code_challenge_method"), "S256");
    EXPECT_EQ(authorize->param("redirect_uri"),
              opened.resolved(QUrl("/callback")).toString(QUrl::FullyEncoded).toStdString());
    EXPECT_EQ(s.identity.grantCount("authorization_code"), 1u);

    // Used once: a second visit is refused.
    auto again = std::async(std::launch::async, [url = opened, ca = s.identity.caFile()] {
        return browseTo(url.toString(QUrl::FullyEncoded).toStdString(), ca);
    });
    // Polls while turning the main loop instead of blocking in get(), so anything still served
    // from this thread can answer the second visit.
    EXPECT_TRUE(spinUntil([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(again.get().status, 302);
}

}  // namespace
}  // namespace vantorelle
