/*
 * Checks the identity code on data made in place, with no network involved. ID tokens are signed
 * with test keys, split by CompactJwt::parse and judged by checkIdToken against a set read by
 * JsonWebKeySet::parse; the result is a problem, or nothing for an accepted token. Token cases
 * start from one set of good claims and alter what the case is about, so a result points to its
 * cause. The later tests feed literal service replies to their parsers, with the current time
 * passed in, and check the secrets of a browser sign-in.
 */
#include "platform/identity/id_token.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/identity/identity_replies.h"
#include "platform/identity/pkce.h"
#include "tests/support/test_signing_key.h"

namespace vantorelle {
namespace {

using nlohmann::json;
using testing::base64Url;
using testing::TestSigningKey;

// The final slash counts: a token whose issuer lacks it is refused below.
constexpr char kIssuer[] = "https://id.example.com/";
constexpr char kClient[] = "client-1";

// Whole seconds since the Unix epoch, the form in which a JWT states its times.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the clock on each call and expires ten minutes later, so a slow run does not outlive the
// token. It has no nbf, iat or azp, and is accepted that way: those claims are checked only when
// present.
json goodClaims() {
    return {{"iss", kIssuer}, {"aud", kClient}, {"exp", nowSeconds() + 600},
            {"nonce", "n-1"}, {"name", "Ada"},  {"sub", "user|ada"}};
}

// Swaps the middle part and keeps header and signature. For "h.p.s" the dots are at 1 and 3: "h."
// stays, the new payload follows, then ".s".
std::string withPayload(const std::string& token, const json& payload) {
    const size_t first = token.find('.'), second = token.rfind('.');
    return token.substr(0, first + 1) + base64Url(payload.dump()) + token.substr(second);
}

// Produces a correct HS256 token: the MAC covers "header.payload" just as an RSA signature would.
// A verifier that let the token choose the algorithm would accept it, so only refusing the
// algorithm stops it.
std::string hmacSigned(const json& header, const json& payload, const std::string& secret) {
    const std::string input = base64Url(header.dump()) + "." + base64Url(payload.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &length);
    return input + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

class IdTokenChecks : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because making RSA keys is slow. The tests
    // share both keys and must not change them.
    static void SetUpTestSuite() {
        key_ = new TestSigningKey("k1");
        foreign_ = new TestSigningKey("k1");  // same key id, another key: a token signed by someone else
    }
    static void TearDownTestSuite() {
        delete key_;
        delete foreign_;
    }
    // Pointers, so that the keys are made when the suite starts and not during static
    // initialization of the program; TearDownTestSuite deletes them.
    static TestSigningKey* key_;
    static TestSigningKey* foreign_;
};
TestSigningKey* IdTokenChecks::key_ = nullptr;
TestSigningKey* IdTokenChecks::foreign_ = nullptr;

TEST_F(IdTokenChecks, EachCheckRefusesItsOwnFault) {
    const JsonWebKeySet keys = JsonWebKeySet::parse(json{{"keys", {key_->jwk()}}}.dump());
    // Fatal on purpose: with an empty set the signed cases below would end in unknownKey and say
    // nothing about their own fault.
    ASSERT_EQ(keys.size(), 1u);
    const std::string good = key_->sign(goodClaims());
    // A null value removes the claim and another value sets it, so no case can carry a claim that
    // is literally null. Both branches are cast to void because the conditional operator needs
    // them to have one type.
    auto claims = [](std::initializer_list<std::pair<const char*, json>> changes) {
        json c = goodClaims();
        for (const auto& [k, v] : changes) v.is_null() ? (void)c.erase(k) : (void)(c[k] = v);
        return c;
    };
    // The modulus as an HMAC secret: what an attacker who read the key set would sign with.
    const std::string modulus = key_->jwk()["n"];

    struct Case {
        const char* what;
        std::string token;
        // Without a value, the token must be accepted.
        std::optional<IdTokenProblem> problem;
        // The nonce the checker is told to expect, not the one in the token. Without a value no
        // nonce is asked for, as the password sign-in case shows.
        std::optional<std::string> nonce = "n-1";
        std::optional<std::string> subject = std::nullopt;  // a renewal's: the stored token's user
    };
    // The times bracket the leeway: 60 seconds off is accepted on either side, while 180 seconds
    // past expiry and 300 seconds before validity are refused. An audience written {"api",
    // kClient} becomes a JSON array, since an object would need name and value pairs. A foreign
    // key under a known id gives signature, an id outside the set gives unknownKey.
    const Case cases[] = {
        {"valid", good, std::nullopt},
        {"valid, password sign-in asks no nonce", key_->sign(claims({{"nonce", nullptr}})), std::nullopt, std::nullopt},
        {"audience among several, issued to us", key_->sign(claims({{"aud", {"api", kClient}}, {"azp", kClient}})),
         std::nullopt},
        {"audience among several, no authorized party", key_->sign(claims({{"aud", {"api", kClient}}})),
         IdTokenProblem::authorizedParty},
        {"issued to another party", key_->sign(claims({{"aud", {"api", kClient}}, {"azp", "api"}})),
         IdTokenProblem::authorizedParty},
        {"our audience alone, another authorized party", key_->sign(claims({{"azp", "client-2"}})),
         IdTokenProblem::authorizedParty},
        {"valid from a minute on, inside the leeway", key_->sign(claims({{"nbf", nowSeconds() + 60}})), std::nullopt},
        {"valid from five minutes on", key_->sign(claims({{"nbf", nowSeconds() + 300}})), IdTokenProblem::notYetValid},
        {"issued five minutes from now", key_->sign(claims({{"iat", nowSeconds() + 300}})),
         IdTokenProblem::notYetValid},
        {"issued a minute ago", key_->sign(claims({{"iat", nowSeconds() - 60}, {"nbf", nowSeconds() - 60}})),
         std::nullopt},
        {"not-before as text", key_->sign(claims({{"nbf", "now"}})), IdTokenProblem::malformedClaims},
        {"renewed for the same user", good, std::nullopt, "n-1", "user|ada"},
        {"renewed for another user", good, IdTokenProblem::subject, "n-1", "user|mallory"},
        {"renewed, naming nobody", key_->sign(claims({{"sub", nullptr}})), IdTokenProblem::subject, "n-1", "user|ada"},
        {"expired a minute ago, inside the leeway", key_->sign(claims({{"exp", nowSeconds() - 60}})), std::nullopt},
        {"unsigned", base64Url(R"({"alg":"none"})") + "." + base64Url(goodClaims().dump()) + ".",
         IdTokenProblem::algorithm},
        {"HMAC with the public modulus", hmacSigned({{"alg", "HS256"}, {"kid", "k1"}}, goodClaims(), modulus),
         IdTokenProblem::algorithm},
        {"unknown key id", key_->sign(goodClaims(), {{"kid", "k2"}}), IdTokenProblem::unknownKey},
        {"signed by another key", foreign_->sign(goodClaims()), IdTokenProblem::signature},
        {"payload edited after signing", withPayload(good, claims({{"name", "Mallory"}})), IdTokenProblem::signature},
        {"no expiry", key_->sign(claims({{"exp", nullptr}})), IdTokenProblem::malformedClaims},
        {"expiry as text", key_->sign(claims({{"exp", "tomorrow"}})), IdTokenProblem::malformedClaims},
        {"another issuer", key_->sign(claims({{"iss", "https://evil.example.com/"}})), IdTokenProblem::issuer},
        {"issuer without its slash", key_->sign(claims({{"iss", "https://id.example.com"}})), IdTokenProblem::issuer},
        {"another audience", key_->sign(claims({{"aud", "client-2"}})), IdTokenProblem::audience},
        {"no audience", key_->sign(claims({{"aud", nullptr}})), IdTokenProblem::audience},
        {"expired three minutes ago", key_->sign(claims({{"exp", nowSeconds() - 180}})), IdTokenProblem::expired},
        {"another sign-in's nonce", key_->sign(claims({{"nonce", "n-2"}})), IdTokenProblem::nonce},
        {"no nonce where one was sent", key_->sign(claims({{"nonce", nullptr}})), IdTokenProblem::nonce},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing judges only the form, so even the unsigned token, whose third part is empty, has
        // to get through here; refusing it is the work of checkIdToken.
        auto token = CompactJwt::parse(c.token);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(checkIdToken(*token, keys,
                               {.issuer = kIssuer, .audience = kClient, .nonce = c.nonce, .subject = c.subject}),
                  c.problem);
    }
}

TEST_F(IdTokenChecks, MalformedTokensAndKeySets) {
    const std::string good = key_->sign(goodClaims());
    // Too few parts and too many, nothing at all, a payload that is an array and not an object, a
    // header that is not JSON, and a signature with the padding character "=", which the base64url
    // of a JWT does not use.
    for (const std::string& text :
         {std::string("a.b"), good + ".x", std::string(""), std::string("..."), "e30." + base64Url("[1]") + ".",
          base64Url("not json") + ".e30.", std::string("e30.e30.a=b")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CompactJwt::parse(text).has_value());
    }

    // A document without an array of keys throws. That differs from a proper document with no
    // usable key, which gives an empty set, as the exponent test below relies on.
    for (const char* text : {"", "[]", "{}", R"({"keys": {}})", "<html>"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonWebKeySet::parse(text), std::invalid_argument);
    }
    // Keys that cannot verify an RS256 signature are left out, the usable one stays.
    json encryption = key_->jwk(), elliptic = key_->jwk(), broken = key_->jwk();
    // The altered keys get ids of their own, so has() can tell which one was kept.
    encryption["use"] = "enc";
    encryption["kid"] = "enc";
    // Only the declared type changes; the RSA members stay, so the key must be left out on its
    // type alone.
    elliptic["kty"] = "EC";
    elliptic["kid"] = "ec";
    broken["n"] = "!!";
    broken["kid"] = "broken";
    // Five entries, one kept. The bare number 7 is not even an object, and one unusable entry must
    // not cost the service its good keys.
    const auto keys = JsonWebKeySet::parse(json{{"keys", {encryption, elliptic, broken, key_->jwk(), 7}}}.dump());
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys.has("k1"));
    EXPECT_FALSE(keys.has("enc"));

    // A 1024-bit modulus can be factored and any token signed with it: such a key is not taken, so nothing it
    // signed passes.
    const TestSigningKey weak("weak", 1024);
    const auto withWeak = JsonWebKeySet::parse(json{{"keys", {weak.jwk(), key_->jwk()}}}.dump());
    EXPECT_EQ(withWeak.size(), 1u);
    EXPECT_FALSE(withWeak.has("weak"));
    // The signature is genuine, so verification would succeed if the key were in the set. The
    // expected unknownKey shows that it is the absent key that stops the token.
    const auto forged = CompactJwt::parse(weak.sign(goodClaims()));
    ASSERT_TRUE(forged.has_value());
    EXPECT_EQ(checkIdToken(*forged, withWeak, {.issuer = kIssuer, .audience = kClient, .nonce = "n-1"}),
              IdTokenProblem::unknownKey);
}

// With an exponent of 1 the signature is the padded digest itself, which anyone can write; other exponents are no
// service's. Only 65537 is taken.
TEST_F(IdTokenChecks, KeysWithAnExponentOtherThan65537AreLeftOut) {
    struct Case {
        const char* what;
        std::string exponent;  // big-endian bytes
        bool taken;
    };
    // The lengths are given because the bytes include NUL. 65539 differs from the accepted value
    // in the last byte only. 2^32 + 1 takes five bytes, and its low 32 bits are 1, so reading it
    // into a 32-bit number would hide its size.
    const Case cases[] = {
        {"65537", std::string("\x01\x00\x01", 3), true},
        {"1", std::string("\x01", 1), false},
        {"3", std::string("\x03", 1), false},
        {"65539", std::string("\x01\x00\x03", 3), false},
        {"2^32 + 1", std::string("\x01\x00\x00\x00\x01", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json jwk = key_->jwk();
        // The rest of the key stays valid, so the exponent alone decides whether it is taken.
        jwk["e"] = base64Url(c.exponent);
        EXPECT_EQ(JsonWebKeySet::parse(json{{"keys", {jwk}}}.dump()).size(), c.taken ? 1u : 0u);
    }

    // A token "signed" for the key with exponent 1: its signature is the PKCS #1 padding of its own digest.
    json one = key_->jwk();
    one["e"] = base64Url(std::string("\x01", 1));
    one["kid"] = "one";
    // Put together by hand because no signing takes place: the digest must cover exactly this
    // text, and the header names the altered key.
    const std::string input =
        base64Url(json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "one"}}.dump()) + "." + base64Url(goodClaims().dump());
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Contains a NUL byte, hence the explicit length of 19.
    const std::string sha256Info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    // An RSA signature is as long as the modulus, so signing a token measures the key.
    const size_t modulusBytes = CompactJwt::parse(key_->sign(goodClaims()))->signature().size();
    // The block must fill the modulus exactly: 2 + (n - 54) + 1 + 19 + 32 = n, which for a modulus
    // of 256 bytes means 202 bytes of 0xff. Raised to the power 1 it stays as it is, so a verifier
    // using this key would find correct padding around the right digest. The leading zero byte
    // keeps the number below the modulus.
    std::string padded = std::string("\x00\x01", 2) +
                         std::string(modulusBytes - 3 - sha256Info.size() - sizeof digest, '\xff') + '\0' + sha256Info +
                         std::string(reinterpret_cast<const char*>(digest), sizeof digest);
    const auto forged = CompactJwt::parse(input + "." + base64Url(padded));
    ASSERT_TRUE(forged.has_value());
    const auto keys = JsonWebKeySet::parse(json{{"keys", {one}}}.dump());
    // unknownKey, not signature: the key was dropped when the set was read, so the signature is
    // never what decides.
    EXPECT_EQ(checkIdToken(*forged, keys, {.issuer = kIssuer, .audience = kClient, .nonce = "n-1"}),
              IdTokenProblem::unknownKey);
}

TEST(IdentityReplies, TokenRepliesAndTheirLifetimes) {
    // A fixed time is passed to the parser, so expiry can be compared to the second.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case {
        const char* body;
        std::optional<qint64> lifetime;  // seconds after now; nullopt: refused
    };
    // Two outcomes are kept apart. An unusable lifetime still gives a reply, with expiresAt equal
    // to now: the text "3600" is not converted, and 1e300 fits no integer type. A reply without a
    // non-empty access token is refused, as is one whose optional tokens are present but empty or
    // not text.
    const Case cases[] = {
        {R"({"access_token":"a","id_token":"i","refresh_token":"r","expires_in":86400})", 86400},
        {R"({"access_token":"a","expires_in":60})", 60},
        // A bad lifetime counts as expired: the token is renewed before it is ever used.
        {R"({"access_token":"a"})", 0},
        {R"({"access_token":"a","expires_in":0})", 0},
        {R"({"access_token":"a","expires_in":-5})", 0},
        {R"({"access_token":"a","expires_in":"3600"})", 0},
        {R"({"access_token":"a","expires_in":1e300})", 0},
        {R"({"access_token":""})", std::nullopt},
        {R"({"id_token":"i"})", std::nullopt},
        {R"({"access_token":"a","id_token":5})", std::nullopt},
        {R"({"access_token":"a","refresh_token":""})", std::nullopt},
        {"<html><body>Bad gateway</body></html>", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = parseTokenReply(c.body, now);
        // Fatal, because the lines below read c.lifetime on the strength of the reply having a
        // value.
        ASSERT_EQ(reply.has_value(), c.lifetime.has_value());
        if (reply) {
            EXPECT_EQ(reply->expiresAt, now.addSecs(*c.lifetime));
        }
    }
}

TEST(IdentityReplies, DiscoveryMustNameOurIssuerAndHttpsEndpoints) {
    // Only the issuer and the token endpoint vary; the other two addresses are valid https ones,
    // so a refusal comes from the varied fields.
    auto document = [](const char* issuer, const char* token) {
        return json{{"issuer", issuer},
                    {"authorization_endpoint", "https://id.example.com/authorize"},
                    {"token_endpoint", token},
                    {"jwks_uri", "https://id.example.com/jwks"}}
            .dump();
    };
    // Has no final slash, yet the service may name itself with or without one. The ID token check
    // is stricter and compares the issuer exactly.
    const QString domain = "https://id.example.com";
    EXPECT_TRUE(parseDiscovery(document("https://id.example.com/", "https://id.example.com/t"), domain));
    EXPECT_TRUE(parseDiscovery(document("https://id.example.com", "https://id.example.com/t"), domain));
    // The same address in other letters: scheme and host have no case.
    const auto mixed = parseDiscovery(document("HTTPS://Id.Example.com/", "https://id.example.com/t"), domain);
    ASSERT_TRUE(mixed);
    // The issuer is kept letter for letter and not normalized, since that exact comparison needs
    // the service's own spelling.
    EXPECT_EQ(mixed->issuer, "HTTPS://Id.Example.com/");  // ID tokens must name it as the service does
    // A path after the host makes it another issuer, even on the same host.
    EXPECT_FALSE(parseDiscovery(document("https://id.example.com/tenant", "https://id.example.com/t"), domain));
    EXPECT_FALSE(parseDiscovery(document("https://other.example.com/", "https://id.example.com/t"), domain));
    EXPECT_FALSE(parseDiscovery(document("https://id.example.com/", "http://id.example.com/t"), domain));
    EXPECT_FALSE(parseDiscovery(document("https://id.example.com/", "/relative"), domain));
    EXPECT_FALSE(parseDiscovery("not json", domain));
}

TEST(IdentityReplies, TheServicesOwnWordsInTheirOrder) {
    // The sentence meant for people goes before the short error code.
    EXPECT_EQ(serviceErrorText(R"({"error":"invalid_grant","error_description":"Wrong email or password."})"),
              "Wrong email or password.");
    // With several texts present, description wins over message, and the code is not used.
    EXPECT_EQ(serviceErrorText(R"({"code":"invalid_signup","description":"Invalid sign up","message":"m"})"),
              "Invalid sign up");
    // A description that is an object is passed over, and the search goes on to message.
    EXPECT_EQ(serviceErrorText(R"({"description":{"rules":[]},"message":"Password is too weak"})"),
              "Password is too weak");
    // The bare code is the last resort, used when no description accompanies it.
    EXPECT_EQ(serviceErrorText(R"({"error":"access_denied"})"), "access_denied");
    // Blanks alone count as no text, so the caller does not get an empty-looking message.
    EXPECT_EQ(serviceErrorText(R"({"error_description":"  "})"), std::nullopt);
    EXPECT_EQ(serviceErrorText("<html>502</html>"), std::nullopt);
}

TEST(BrowserSignInSecrets, ChallengeFollowsS256AndSecretsAreFreshAndUrlSafe) {
    // Expected value from Python: base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=")
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mJ92K9kmFApZ6Fqc5zJYPA2Qg4gDWg"),
              "Hgl4yy1aUuyqaXyO9PUskxEiKztpbyKo8H1k5RTKCxw");
    // Two independent sets, so that values can be compared within one sign-in and between two.
    const auto a = BrowserSignInSecrets::generate(), b = BrowserSignInSecrets::generate();
    for (const QByteArray& value : {a.state, a.nonce, a.codeVerifier}) {
        // 256 bits at 6 bits a character make 42.7, rounded up to 43.
        EXPECT_EQ(value.size(), 43);  // 32 bytes, base64url without padding
        // The cast matters: isalnum is undefined for negative values, which a plain char may hold.
        for (char ch : value) EXPECT_TRUE(std::isalnum((unsigned char)ch) || ch == '-' || ch == '_') << value.data();
    }
    // State and nonce serve separate checks, so one value must not stand for both.
    EXPECT_NE(a.state, a.nonce);
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.codeVerifier, b.codeVerifier);
}

}  // namespace
}  // namespace vantorelle
