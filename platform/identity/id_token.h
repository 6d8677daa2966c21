#pragma once

// The checks an ID token from the identity service must pass before anything in it is believed: an RS256 signature
// by one of the service's published keys, the service as issuer, our client as audience (and as authorized party when
// it names one, which it must when it has several audiences), within its time of validity (not expired, not before
// its "nbf", not issued in the future), for a browser sign-in the nonce we sent, and for a renewal the same user as
// the stored token.
//
//     auto token = CompactJwt::parse(reply.idToken);          // nullopt: not a signed token at all
//     JsonWebKeySet keys = JsonWebKeySet::parse(jwksBody);    // throws std::invalid_argument when not a key set
//     if (!keys.find(token->keyId())) keys = ... fetch once more: the service may have rotated its keys
//     auto problem = checkIdToken(*token, keys, {.issuer = ..., .audience = clientId, .nonce = sent});
//
// Unsigned tokens ("none") and tokens signed with a shared secret (HMAC) are refused whatever the key set holds: a
// key set lists public keys, and an HMAC "signature" made with a public key proves nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// A token in the compact form header.payload.signature, each part base64url without padding.
class CompactJwt {
public:
    // Nothing when the text is not three parts, a part is not base64url, or the header or payload is not a JSON
    // object. Claims are not looked at here.
    static std::optional<CompactJwt> parse(std::string_view token);

    const std::string& algorithm() const { return alg_; }  // the header's "alg"; empty when absent
    const std::string& keyId() const { return kid_; }      // the header's "kid"; empty when absent
    const std::string& payloadJson() const { return payload_; }
    const std::string& signingInput() const { return signingInput_; }  // header.payload as sent
    const std::string& signature() const { return signature_; }        // decoded bytes

private:
    std::string alg_, kid_, payload_, signingInput_, signature_;
};

// The RSA signing keys of a JSON Web Key Set, by key id. Keys of other types, meant for other uses or algorithms, or
// with a modulus under 2048 bits (which can be factored, and a signature forged), are left out.
class JsonWebKeySet {
public:
    JsonWebKeySet();
    ~JsonWebKeySet();
    JsonWebKeySet(JsonWebKeySet&&) noexcept;
    JsonWebKeySet& operator=(JsonWebKeySet&&) noexcept;

    // Throws std::invalid_argument when the text is not a JSON object with a "keys" array.
    static JsonWebKeySet parse(std::string_view json);

    size_t size() const;
    // Whether the set holds the key a token names. A token without a key id can only mean the set's one key.
    bool has(const std::string& keyId) const;

    // Whether `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `data` by the key named `keyId`.
    bool verifyRs256(const std::string& keyId, std::string_view data, std::string_view signature) const;

private:
    struct Key;
    std::vector<std::unique_ptr<Key>> keys_;
};

struct IdTokenExpectations {
    std::string issuer;                  // exactly the discovery document's issuer
    std::string audience;                // our client id
    std::optional<std::string> nonce{};  // the browser sign-in's; none for password sign-in and renewal
    // For a renewal: the "sub" of the stored ID token, which a renewed one must repeat. None for a new sign-in.
    std::optional<std::string> subject{};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // Clocks of two computers disagree a little: an ID token this far past its expiry, or this far before its "nbf"
    // or "iat", still counts.
    std::chrono::seconds leeway{120};
};

enum class IdTokenProblem {
    algorithm,
    unknownKey,
    signature,
    malformedClaims,
    issuer,
    audience,
    authorizedParty,
    expired,
    notYetValid,
    nonce,
    subject,
};

// Nothing when the token passes every check; otherwise the first one it fails, in the order of the enumeration.
std::optional<IdTokenProblem> checkIdToken(const CompactJwt& token, const JsonWebKeySet& keys,
                                           const IdTokenExpectations& expected);

}  // namespace vantorelle
