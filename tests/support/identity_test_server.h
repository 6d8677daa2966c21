#pragma once

// A hosted identity service in miniature, on the loopback HTTPS test server: discovery, signing keys, the token
// endpoint (password grant, refresh grant with rotation and reuse detection, authorization code with PKCE), the
// browser's authorize page (which signs the browser user straight in and redirects), sign-up and the reset e-mail.
//
//     IdentityTestServer identity;
//     ScopedEnv trust("VANTORELLE_CA_FILE", identity.caFile().string());
//     identity.addUser({.email = "ada@example.com", .password = "correct horse", .name = "Ada"});
//     IdentityConfig config = identity.config();     // what identity.json would hold
//     ... sign in ...
//     EXPECT_EQ(identity.grantCount("refresh_token"), 1);
//
// Every test makes its own; nothing is shared. Any route can be replaced through http().route() to script a refusal,
// a broken answer or a stall (http().hold()).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/https_test_server.h"
#include "tests/support/test_signing_key.h"

namespace vantorelle::testing {

struct IdentityTestUser {
    std::string email;
    std::string password;
    std::optional<std::string> name{};
    bool emailVerified = true;
};

class IdentityTestServer {
public:
    static constexpr char kClientId[] = "vantorelle-test-client";
    static constexpr char kSignUpPath[] = "/dbconnections/signup";
    static constexpr char kResetPath[] = "/dbconnections/change_password";

    IdentityTestServer();
    ~IdentityTestServer();
    IdentityTestServer(const IdentityTestServer&) = delete;
    IdentityTestServer& operator=(const IdentityTestServer&) = delete;

    HttpsTestServer& http() { return http_; }
    std::string domain() const { return http_.origin(); }
    std::string issuer() const { return http_.origin() + "/"; }
    const std::filesystem::path& caFile() const { return http_.caFile(); }
    // The identity.json this service would ship with.
    nlohmann::json identityJson() const;
    const TestSigningKey& signingKey() const { return key_; }

    void addUser(IdentityTestUser user);
    // Who the browser sign-in signs in, whatever the connection.
    void setBrowserUser(IdentityTestUser user);
    // Makes the authorize page send the browser back with this error instead of a code.
    void setBrowserError(std::optional<std::string> error, std::string description = {});
    // Password sign-in of a user whose e-mail is not verified is refused (as a service asking for verification does).
    void setRequireVerifiedEmail(bool on);
    void setAccessTokenLifetime(std::chrono::seconds lifetime);

    // Turns the claims of each ID token about to be issued into the token sent; by default signed with signingKey().
    void setIdTokenMaker(std::function<std::string(const nlohmann::json& claims)> maker);
    // Edits each token reply just before it is sent.
    void setTokenReplyEditor(std::function<void(nlohmann::json& reply)> editor);

    // Tokens as a password sign-in of `email` would give them, without a request (for credentials stored beforehand).
    struct Issued {
        std::string accessToken, idToken, refreshToken;
    };
    Issued issue(const std::string& email);
    // Revokes every grant: every refresh token stops working.
    void revokeAll();

    // Requests to the token endpoint with this grant_type ("password", "refresh_token", "authorization_code").
    size_t grantCount(const std::string& grantType) const;
    // Whether a refresh token was used a second time (and its grant revoked for it).
    bool reuseDetected() const;
    // Requests for this path, of any method.
    size_t requestCount(const std::string& path) const;

private:
    struct State;
    TestSigningKey key_;
    std::unique_ptr<State> state_;
    HttpsTestServer http_;  // last: stopped first, while the state its handlers use still exists
};

// Decodes an application/x-www-form-urlencoded body, in order.
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body);

}  // namespace vantorelle::testing
