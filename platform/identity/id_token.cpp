/*
 * Parses compact signed tokens and RSA key sets, then judges a token against what the caller
 * expects. Both parsers turn base64url text into bytes; a bad token gives an empty optional, while
 * a bad key set throws, though a single unusable key in it is only skipped. checkIdToken brings
 * the two together: it picks the key by the id in the token's header, verifies the signature over
 * the text as received, and reads claims only after that. OpenSSL objects sit in owning handles,
 * so an early return frees them.
 */
#include "platform/identity/id_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <QByteArray>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/base/c_handle.h"
#include "platform/base/json_fields.h"

namespace vantorelle {

namespace {

using Bignum = std::unique_ptr<BIGNUM, CFree<&BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, CFree<&OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, CFree<&OSSL_PARAM_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, CFree<&EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, CFree<&EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, CFree<&EVP_MD_CTX_free>>;

// Keys larger than this are not RSA keys anyone signs tokens with; refusing them keeps a hostile key set from making
// every verification a multi-second modular exponentiation.
constexpr size_t kMaxModulusBytes = 8192 / 8;
// Compared with the bits of the number itself, not the length of its bytes: 256 bytes starting
// with a zero byte hold at most 2040 bits and are refused.
constexpr int kMinModulusBits = 2048;

std::optional<std::string> base64UrlDecode(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return std::nullopt;  // the compact form never pads
    // Without the abort flag Qt skips characters outside the alphabet, and several different texts
    // would decode to the same bytes.
    auto result = QByteArray::fromBase64Encoding(
        QByteArray(text.data(), qsizetype(text.size())),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return result.decoded.toStdString();
}

// Lets callers compare a member with a non-empty text in one step: an absent member becomes empty
// and so fails the comparison.
std::string textOrEmpty(const nlohmann::json& object, const char* name) {
    return stringMember(object, name).value_or(std::string());
}

// Takes both numbers as big-endian bytes and gives an empty handle on any failure. The size limits
// come first, so the casts to int can't overflow and no huge number is built; 65537 needs three
// bytes.
Pkey rsaPublicKey(const std::string& modulus, const std::string& exponent) {
    if (modulus.empty() || modulus.size() > kMaxModulusBytes || exponent.empty() || exponent.size() > 8) return {};
    Bignum n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), int(modulus.size()), nullptr));
    Bignum e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), int(exponent.size()), nullptr));
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    // Every service signs with 65537; with 1 the signature is the padded digest itself, which anyone can write, and
    // other small ones have their own attacks.
    if (!n || !e || !builder || BN_num_bits(n.get()) < kMinModulusBits || !BN_is_word(e.get(), RSA_F4)) return {};
    // The builder keeps references to n and e rather than copies, so both must live until the
    // parameters are built below.
    if (!OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return {};
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return {};
    return Pkey(key);
}

}  // namespace

std::optional<CompactJwt> CompactJwt::parse(std::string_view token) {
    // Exactly two dots are accepted. For "hh.pp.ss" they are at 2 and 5: the header is the first 2
    // characters, the payload 2 from position 3, the signature all from position 6.
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto header = base64UrlDecode(token.substr(0, first));
    auto payload = base64UrlDecode(token.substr(first + 1, second - first - 1));
    auto signature = base64UrlDecode(token.substr(second + 1));
    if (!header || !payload || !signature) return std::nullopt;
    auto headerJson = jsonObject(*header);
    // The payload is parsed here only to prove it is an object; checkIdToken parses it again for
    // the claims.
    if (!headerJson || !jsonObject(*payload)) return std::nullopt;

    CompactJwt jwt;
    jwt.alg_ = textOrEmpty(*headerJson, "alg");
    jwt.kid_ = textOrEmpty(*headerJson, "kid");
    jwt.payload_ = std::move(*payload);
    // The signature covers the encoded characters, here "hh.pp", so they are kept as received:
    // encoding the decoded JSON again need not give the same text.
    jwt.signingInput_ = std::string(token.substr(0, second));
    jwt.signature_ = std::move(*signature);
    return jwt;
}

struct JsonWebKeySet::Key {
    std::string id;
    Pkey key;
};

// These are defined here, after Key, because destroying a unique_ptr to Key needs the complete
// type, which the header only declares.
JsonWebKeySet::JsonWebKeySet() = default;
JsonWebKeySet::~JsonWebKeySet() = default;
JsonWebKeySet::JsonWebKeySet(JsonWebKeySet&&) noexcept = default;
JsonWebKeySet& JsonWebKeySet::operator=(JsonWebKeySet&&) noexcept = default;

JsonWebKeySet JsonWebKeySet::parse(std::string_view json) {
    auto object = jsonObject(json);
    if (!object || !object->contains("keys") || !(*object)["keys"].is_array())
        throw std::invalid_argument("not a JSON Web Key Set");
    JsonWebKeySet set;
    for (const auto& entry : (*object)["keys"]) {
        if (!entry.is_object() || textOrEmpty(entry, "kty") != "RSA") continue;
        // "use" and "alg" are optional in a key: an entry without them passes, but one that says
        // "enc" is skipped.
        if (entry.contains("use") && textOrEmpty(entry, "use") != "sig") continue;
        if (entry.contains("alg") && textOrEmpty(entry, "alg") != "RS256") continue;
        auto n = base64UrlDecode(textOrEmpty(entry, "n"));
        auto e = base64UrlDecode(textOrEmpty(entry, "e"));
        if (!n || !e) continue;
        if (Pkey key = rsaPublicKey(*n, *e)) {
            // A key without an id is kept with an empty one, and can then be chosen only when it
            // is the set's sole key.
            set.keys_.push_back(std::make_unique<Key>(Key{textOrEmpty(entry, "kid"), std::move(key)}));
        }
    }
    return set;
}

size_t JsonWebKeySet::size() const {
    return keys_.size();
}

// Follows the same selection rule as verifyRs256, so that checkIdToken can tell an unknown key
// from a bad signature; change the two together.
bool JsonWebKeySet::has(const std::string& keyId) const {
    if (keyId.empty()) return keys_.size() == 1;
    for (const auto& k : keys_)
        if (k->id == keyId) return true;
    return false;
}

bool JsonWebKeySet::verifyRs256(const std::string& keyId, std::string_view data, std::string_view signature) const {
    // Borrowed from the set, which keeps ownership.
    EVP_PKEY* key = nullptr;
    if (keyId.empty()) {
        if (keys_.size() == 1) key = keys_.front()->key.get();
    } else {
        for (const auto& k : keys_)
            if (k->id == keyId) key = k->key.get();
    }
    if (!key) return false;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as
    // negative values, which would count as true.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<IdTokenProblem> checkIdToken(const CompactJwt& token, const JsonWebKeySet& keys,
                                           const IdTokenExpectations& expected) {
    if (token.algorithm() != "RS256") return IdTokenProblem::algorithm;
    if (!keys.has(token.keyId())) return IdTokenProblem::unknownKey;
    if (!keys.verifyRs256(token.keyId(), token.signingInput(), token.signature())) return IdTokenProblem::signature;

    const auto claims = jsonObject(token.payloadJson());
    if (!claims) return IdTokenProblem::malformedClaims;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number()) return IdTokenProblem::malformedClaims;

    if (textOrEmpty(*claims, "iss") != expected.issuer) return IdTokenProblem::issuer;

    // A token for several audiences names them in an array; ours must be among them.
    bool forUs = false;
    if (auto aud = claims->find("aud"); aud != claims->end()) {
        if (aud->is_string()) forUs = aud->get<std::string>() == expected.audience;
        if (aud->is_array())
            for (const auto& a : *aud) forUs = forUs || (a.is_string() && a.get<std::string>() == expected.audience);
    }
    if (!forUs || expected.audience.empty()) return IdTokenProblem::audience;
    // The party the token was issued to: when there are several audiences, it says which of them asked for it.
    const auto azp = claims->find("azp");
    // at() can't throw here: a token without "aud" left forUs false and has already been refused.
    const bool severalAudiences = claims->at("aud").is_array() && claims->at("aud").size() > 1;
    // With audiences ["a", "b"] and no "azp" the empty text differs from ours and the token is
    // refused; with ["a"] alone "azp" may be missing.
    if ((azp != claims->end() || severalAudiences) && textOrEmpty(*claims, "azp") != expected.audience)
        return IdTokenProblem::authorizedParty;

    // Seconds as doubles, since a JSON time may have a fraction. With a leeway of 120, an "exp" of
    // 1000 still counts at 1119 and has expired at 1120.
    const double now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
    const double leeway = double(expected.leeway.count());
    const double expiry = exp->get<double>();
    if (!std::isfinite(expiry) || expiry + leeway <= now) return IdTokenProblem::expired;
    // "nbf" and "iat" are optional; when there, each must be a time that has come.
    for (const char* name : {"nbf", "iat"}) {
        const auto it = claims->find(name);
        if (it == claims->end()) continue;
        if (!it->is_number()) return IdTokenProblem::malformedClaims;
        const double time = it->get<double>();
        // The leeway works the other way here: an "nbf" of 1000 is accepted from 880 on.
        if (!std::isfinite(time) || time - leeway > now) return IdTokenProblem::notYetValid;
    }

    if (expected.nonce && textOrEmpty(*claims, "nonce") != *expected.nonce) return IdTokenProblem::nonce;
    // An empty expected subject is refused outright, as it would otherwise equal the empty text
    // that a token without "sub" gives.
    if (expected.subject && (expected.subject->empty() || textOrEmpty(*claims, "sub") != *expected.subject))
        return IdTokenProblem::subject;
    return std::nullopt;
}

}  // namespace vantorelle
