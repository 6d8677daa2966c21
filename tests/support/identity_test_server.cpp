/*
 * Plays an OAuth identity provider for tests on top of the HTTPS test server: discovery, keys,
 * browser authorization, token exchange, sign-up and password reset. The constructor registers a
 * handler for each path, and the handlers share one State, whose mutex also guards the setters
 * that tests use to change behaviour between requests. A sign-in by password or browser code opens
 * a numbered grant, and each refresh retires one token and issues another in the same grant.
 * Request counts come from the HTTP server's records, not from State.
 */
#include "tests/support/identity_test_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <map>
#include <mutex>

namespace vantorelle::testing {

namespace {

// Password sign-in, sign-up and reset all have to name this value, as `realm` in the form or as
// `connection` in the JSON.
constexpr char kRealm[] = "Username-Password-Authentication";

// The prefix shows in a failing test which kind of token it is. The 24 random bytes become 32
// base64url characters, with no padding needed.
std::string randomToken(const char* prefix) {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    return prefix + base64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Decodes form text: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it is
// kept as it stands, so "100%" and "%zz" come out unchanged.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
                   std::isxdigit((unsigned char)text[i + 2])) {
            out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps the unreserved URL characters and escapes every other byte, so the result can stand in a
// query value. A space becomes "%20" and never '+'.
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, so 2 and 15 give "%2F". The loop variable is unsigned,
            // which keeps both indexes within 0 to 15 for bytes above 0x7F.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The S256 transform of PKCE: the base64url form of the verifier's SHA-256 digest. Only the first
// `length` bytes of the buffer are filled, 32 here.
std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64Url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Leaves contentType at ScriptedReply's default, application/json.
ScriptedReply json(int status, const nlohmann::json& body) {
    return {.status = status, .body = body.dump()};
}

ScriptedReply oauthError(int status, const std::string& error, const std::string& description) {
    return json(status, {{"error", error}, {"error_description", description}});
}

// Returns the first field with exactly this name. Callers compare the result directly with an
// expected string; a missing field is nullopt, which equals no string, so it is refused like a
// wrong one.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& name) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

}  // namespace

// Splits on '&' and '=' before decoding, so escaped separators stay inside their value:
// "a=1&b&c=x%26y" gives (a, "1"), (b, "") and (c, "x&y"). Only the first '=' splits a pair. A
// trailing '&' adds nothing, but "&&" in the middle adds a pair of empty strings.
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            fields.emplace_back(percentDecode(pair), "");
        else
            fields.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return fields;
}

struct IdentityTestServer::State {
    // What is remembered of a refresh token. Used tokens stay in the map, because that is how a
    // second use is told apart from an unknown token.
    struct Refresh {
        // Shared by all the tokens descended from one sign-in, so revoking the number stops them
        // all.
        int grant;
        std::string email;
        bool used = false;
    };
    // What /authorize saw, kept for the exchange to check. The user is a copy, so a later
    // setBrowserUser does not change who a pending code signs in.
    struct Code {
        IdentityTestUser user;
        std::string challenge, redirectUri, nonce;
    };

    mutable std::mutex mutex;
    std::map<std::string, IdentityTestUser> users;
    // Kept apart from `users`, so this account cannot sign in by password unless a test also adds
    // it there.
    IdentityTestUser browserUser{.email = "browser@example.com", .password = {}, .name = "Browser User"};
    std::optional<std::string> browserError;
    std::string browserErrorDescription;
    bool requireVerified = false;
    std::chrono::seconds lifetime{86400};
    std::function<std::string(const nlohmann::json&)> idTokenMaker;
    std::function<void(nlohmann::json&)> replyEditor;
    std::map<std::string, Refresh> refreshTokens;
    std::map<int, bool> revokedGrants;
    std::map<std::string, Code> codes;
    int nextGrant = 1;
    bool reuse = false;
};

IdentityTestServer::IdentityTestServer() : key_("identity-test-key"), state_(std::make_unique<State>()) {
    State& s = *state_;
    // Signs with the key that jwks.json publishes, so by default ID tokens verify against this
    // server's own key set.
    s.idTokenMaker = [this](const nlohmann::json& claims) { return key_.sign(claims); };

    // Tokens for `user` in grant `grant` (under the lock); a new refresh token joins the same grant.
    auto tokens = [this, &s](const IdentityTestUser& user, int grant, const std::string& nonce) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The ID token lasts 36000 seconds, ten hours, whatever lifetime is set for the access
        // token.
        nlohmann::json claims = {{"iss", issuer()}, {"aud", kClientId},   {"sub", "user|" + user.email},
                                 {"iat", now},      {"exp", now + 36000}, {"email", user.email}};
        if (user.name) claims["name"] = *user.name;
        // Only the code exchange passes a nonce, and only if the authorize request had one;
        // otherwise the claim is left out.
        if (!nonce.empty()) claims["nonce"] = nonce;
        const std::string refresh = randomToken("rt-");
        s.refreshTokens[refresh] = {grant, user.email};
        nlohmann::json reply = {{"access_token", randomToken("at-")},
                                {"id_token", s.idTokenMaker(claims)},
                                {"refresh_token", refresh},
                                {"token_type", "Bearer"},
                                {"scope", "openid profile email offline_access"},
                                {"expires_in", s.lifetime.count()}};
        return reply;
    };
    // Only successful token replies pass through the editor, which also runs under the lock; error
    // replies go out as written.
    auto reply = [&s](nlohmann::json body) {
        if (s.replyEditor) s.replyEditor(body);
        return json(200, body);
    };

    http_.route("GET", "/.well-known/openid-configuration", [this](const RecordedRequest&) {
        return json(200, {{"issuer", issuer()},
                          {"authorization_endpoint", domain() + "/authorize"},
                          {"token_endpoint", domain() + "/oauth/token"},
                          {"jwks_uri", domain() + "/.well-known/jwks.json"},
                          {"response_types_supported", {"code"}},
                          {"code_challenge_methods_supported", {"S256"}}});
    });
    http_.route("GET", "/.well-known/jwks.json", [this](const RecordedRequest&) {
        return json(200, {{"keys", {key_.jwk()}}});
    });

    http_.route("POST", "/oauth/token", [&s, tokens, reply](const RecordedRequest& r) {
        const auto form = decodeForm(r.body);
        // Held until the reply is built, so finding a token, marking it used and issuing the next
        // are one step. Of two simultaneous refreshes with the same token, the second finds it
        // used.
        std::lock_guard lock(s.mutex);
        if (field(form, "client_id") != kClientId) return oauthError(401, "access_denied", "Unauthorized");
        const std::string grant = field(form, "grant_type").value_or("");
        if (grant == "password") {
            if (field(form, "realm") != kRealm) return oauthError(400, "invalid_request", "Unknown realm.");
            auto user = s.users.find(field(form, "username").value_or(""));
            if (user == s.users.end() || user->second.password != field(form, "password"))
                return oauthError(403, "invalid_grant", "Wrong email or password.");
            if (s.requireVerified && !user->second.emailVerified)
                return oauthError(401, "unauthorized", "Please verify your email before logging in.");
            return reply(tokens(user->second, s.nextGrant++, ""));
        }
        if (grant == "refresh_token") {
            auto it = s.refreshTokens.find(field(form, "refresh_token").value_or(""));
            // Revocation is checked before reuse, so a token from a revoked grant is refused
            // without setting the reuse flag. The lookup adds a false entry for a grant not seen
            // there before.
            if (it == s.refreshTokens.end() || s.revokedGrants[it->second.grant])
                return oauthError(403, "invalid_grant", "Unknown or invalid refresh token.");
            if (it->second.used) {
                // A rotated token used again: someone else holds a copy, so the whole grant goes.
                s.reuse = true;
                // Takes the newer tokens down too: if A was exchanged for B and A comes back, B is
                // refused from then on as well.
                s.revokedGrants[it->second.grant] = true;
                return oauthError(403, "invalid_grant", "Unknown or invalid refresh token.");
            }
            it->second.used = true;
            auto user = s.users.find(it->second.email);
            // Someone who signed in through the browser may not be in `users`; they are then
            // answered as the current browser user, which may have been changed since.
            const IdentityTestUser who = user != s.users.end() ? user->second : s.browserUser;
            return reply(tokens(who, it->second.grant, ""));
        }
        if (grant == "authorization_code") {
            auto it = s.codes.find(field(form, "code").value_or(""));
            if (it == s.codes.end()) return oauthError(403, "invalid_grant", "Invalid authorization code");
            // Copied because the erase below invalidates the iterator. Erasing before the checks
            // means that a wrong verifier or redirect also uses up the code.
            const State::Code code = it->second;
            s.codes.erase(it);  // a code is good for one exchange only
            // The computed value is never empty, so a code issued without a challenge can't be
            // exchanged.
            if (s256(field(form, "code_verifier").value_or("")) != code.challenge)
                return oauthError(403, "invalid_grant", "Failed to verify code verifier");
            if (field(form, "redirect_uri") != code.redirectUri)
                return oauthError(403, "invalid_grant", "Redirect URI mismatch.");
            return reply(tokens(code.user, s.nextGrant++, code.nonce));
        }
        return oauthError(400, "unsupported_grant_type", "Unsupported grant type.");
    });

    // Stands in for the browser's sign-in page: it answers at once with a redirect, as if the
    // browser user had already agreed. A malformed request gets a 400 page and no redirect, even
    // when a browser error is set.
    http_.route("GET", "/authorize", [&s](const RecordedRequest& r) {
        const std::string redirect = r.param("redirect_uri").value_or("");
        const std::string state = r.param("state").value_or("");
        std::lock_guard lock(s.mutex);
        if (r.param("client_id") != kClientId || r.param("response_type") != "code" ||
            r.param("code_challenge_method") != "S256" || !redirect.starts_with("http://127.0.0.1:") || state.empty())
            return ScriptedReply{
                .status = 400, .body = "<html><body>Bad authorize request</body></html>", .contentType = "text/html"};
        // Starts the query itself, so the redirect address must not already have one. The state
        // goes back on both success and error.
        std::string location = redirect + "?state=" + percentEncode(state);
        if (s.browserError) {
            location += "&error=" + percentEncode(*s.browserError) +
                        "&error_description=" + percentEncode(s.browserErrorDescription);
        } else {
            const std::string code = randomToken("code-");
            // The values are positional and must follow the order of Code's members. The redirect
            // is stored as received, because the exchange compares it exactly.
            s.codes[code] = {s.browserUser, r.param("code_challenge").value_or(""), redirect,
                             r.param("nonce").value_or("")};
            location += "&code=" + percentEncode(code);
        }
        return ScriptedReply{
            .status = 302, .body = {}, .contentType = "text/html", .headers = {{"Location", location}}};
    });

    http_.route("POST", kSignUpPath, [&s](const RecordedRequest& r) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and so falls into the 400 below.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || body.value("client_id", "") != kClientId || body.value("connection", "") != kRealm)
            return json(400, {{"name", "BadRequestError"},
                              {"code", "invalid_body"},
                              {"description", "Invalid request"},
                              {"statusCode", 400}});
        const std::string email = body.value("email", ""), password = body.value("password", "");
        std::lock_guard lock(s.mutex);
        // Seven characters are refused and eight accepted. This comes before the email check, so a
        // short password is reported even for an address already taken.
        if (password.size() < 8)
            // The description is an object here, so the message is what a client can show.
            return json(400, {{"name", "PasswordStrengthError"},
                              {"message", "Password is too weak"},
                              {"code", "invalid_password"},
                              {"description", {{"rules", nlohmann::json::array()}}},
                              {"statusCode", 400}});
        if (email.empty() || s.users.contains(email))
            return json(400, {{"name", "BadRequestError"},
                              {"code", "invalid_signup"},
                              {"description", "Invalid sign up"},
                              {"statusCode", 400}});
        // Starts unverified, so with setRequireVerifiedEmail(true) the new account can't sign in
        // by password until addUser replaces it with a verified one.
        s.users[email] = {.email = email, .password = password, .name = std::nullopt, .emailVerified = false};
        return json(200, {{"_id", "id-" + email}, {"email", email}, {"email_verified", false}});
    });

    // Gives the same answer whether or not the address has an account, and changes nothing, so it
    // needs no lock.
    http_.route("POST", kResetPath, [](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || body.value("client_id", "") != kClientId || body.value("connection", "") != kRealm ||
            body.value("email", "").empty())
            return json(400, {{"error", "invalid_request"}, {"error_description", "Email is required"}});
        return ScriptedReply{
            .status = 200, .body = "We've just sent you an email to reset your password.", .contentType = "text/html"};
    });
}

// Defaulted here because State is only complete in this file.
IdentityTestServer::~IdentityTestServer() = default;

// Gives the same client id and paths that the routes check and serve, so a client configured from
// it reaches them.
nlohmann::json IdentityTestServer::identityJson() const {
    return {{"domain", domain()}, {"client_id", kClientId}, {"signup_path", kSignUpPath}, {"reset_path", kResetPath}};
}

void IdentityTestServer::addUser(IdentityTestUser user) {
    std::lock_guard lock(state_->mutex);
    // Replaces an account with the same email. The key is copied by operator[] before the
    // assignment moves the user, so reading user.email here is fine.
    state_->users[user.email] = std::move(user);
}

void IdentityTestServer::setBrowserUser(IdentityTestUser user) {
    std::lock_guard lock(state_->mutex);
    state_->browserUser = std::move(user);
}

void IdentityTestServer::setBrowserError(std::optional<std::string> error, std::string description) {
    std::lock_guard lock(state_->mutex);
    // Passing nullopt makes /authorize issue codes again.
    state_->browserError = std::move(error);
    state_->browserErrorDescription = std::move(description);
}

void IdentityTestServer::setRequireVerifiedEmail(bool on) {
    std::lock_guard lock(state_->mutex);
    // Checked only for the password grant; refreshes and browser sign-ins ignore it.
    state_->requireVerified = on;
}

void IdentityTestServer::setAccessTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mutex);
    // Changes only the expires_in value of later replies; the server itself does not expire
    // tokens.
    state_->lifetime = lifetime;
}

void IdentityTestServer::setIdTokenMaker(std::function<std::string(const nlohmann::json&)> maker) {
    std::lock_guard lock(state_->mutex);
    // Must not be empty, since it is called without a check, unlike the reply editor, where an
    // empty function turns editing off.
    state_->idTokenMaker = std::move(maker);
}

void IdentityTestServer::setTokenReplyEditor(std::function<void(nlohmann::json&)> editor) {
    std::lock_guard lock(state_->mutex);
    state_->replyEditor = std::move(editor);
}

// Signs a user in without going through HTTP, so requestCount and grantCount don't see it and the
// reply editor isn't applied. The refresh token opens a new grant and works at /oauth/token like
// any other.
IdentityTestServer::Issued IdentityTestServer::issue(const std::string& email) {
    std::lock_guard lock(state_->mutex);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Throws std::out_of_range for an email that isn't in `users`; the browser user isn't
    // considered.
    const IdentityTestUser& user = state_->users.at(email);
    nlohmann::json claims = {{"iss", issuer()}, {"aud", kClientId},   {"sub", "user|" + email},
                             {"iat", now},      {"exp", now + 36000}, {"email", email}};
    if (user.name) claims["name"] = *user.name;
    Issued issued{randomToken("at-"), state_->idTokenMaker(claims), randomToken("rt-")};
    state_->refreshTokens[issued.refreshToken] = {state_->nextGrant++, email};
    return issued;
}

void IdentityTestServer::revokeAll() {
    std::lock_guard lock(state_->mutex);
    // Covers the grants that exist now. A later sign-in takes a new number and is not affected,
    // even when it redeems a code issued earlier.
    for (const auto& [token, refresh] : state_->refreshTokens) state_->revokedGrants[refresh.grant] = true;
}

// Counts attempts, refused ones included, by decoding the recorded bodies again.
size_t IdentityTestServer::grantCount(const std::string& grantType) const {
    size_t count = 0;
    for (const auto& r : http_.requests())
        if (r.path == "/oauth/token" && field(decodeForm(r.body), "grant_type") == grantType) ++count;
    return count;
}

bool IdentityTestServer::reuseDetected() const {
    std::lock_guard lock(state_->mutex);
    // Stays true once set; revokeAll alone does not set it.
    return state_->reuse;
}

size_t IdentityTestServer::requestCount(const std::string& path) const {
    size_t count = 0;
    // Compares the decoded path without its query, so "/authorize?state=x" counts for
    // "/authorize".
    for (const auto& r : http_.requests())
        if (r.path == path) ++count;
    return count;
}

}  // namespace vantorelle::testing
