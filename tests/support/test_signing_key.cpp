/*
 * Makes an RSA key and writes its public half and its signed tokens as base64url text. jwk() reads
 * the modulus and exponent out of the key through bignumBytes(), and sign() joins the encoded
 * header and payload with a dot, signs exactly that text and appends the signature.
 */
#include "tests/support/test_signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace vantorelle::testing {

namespace {

std::string bignumBytes(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    // With a null `value` OpenSSL allocates the number, which is freed below.
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw std::runtime_error("test key: no RSA parameter");
    std::string bytes(size_t(BN_num_bytes(value)), '\0');
    // Big-endian without leading zeros: the exponent 65537 becomes the bytes 1, 0, 1, which
    // base64Url() turns into "AQAB".
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return bytes;
}

}  // namespace

std::string base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes above 127 from being sign-extended over their neighbours. Bytes 1,
        // 2, 3 give 0x010203, cut into 0, 16, 8, 3, or "AQID".
        const unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // One byte left over gives two characters and two bytes give three, with the missing bits
    // zero: 0xFF alone becomes "_w".
    if (const size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (rest == 2) v |= (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

struct TestSigningKey::Impl {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, which it meets when the generation failed and the constructor
    // threw.
    ~Impl() { EVP_PKEY_free(key); }
};

TestSigningKey::TestSigningKey(std::string keyId, unsigned bits)
    : keyId_(std::move(keyId)), impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_RSA_gen(bits);
    if (!impl_->key) throw std::runtime_error("test key: RSA generation failed");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestSigningKey::~TestSigningKey() = default;

nlohmann::json TestSigningKey::jwk() const {
    return {{"kty", "RSA"},
            {"use", "sig"},
            {"alg", "RS256"},
            {"kid", keyId_},
            {"n", base64Url(bignumBytes(impl_->key, OSSL_PKEY_PARAM_RSA_N))},
            {"e", base64Url(bignumBytes(impl_->key, OSSL_PKEY_PARAM_RSA_E))}};
}

std::string TestSigningKey::sign(const nlohmann::json& payload, const nlohmann::json& header) const {
    nlohmann::json fullHeader = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", keyId_}};
    // Members given by the caller win, but only the header's text changes: with another "alg" the
    // signature is still RSA with SHA-256.
    fullHeader.update(header);
    const std::string input = base64Url(fullHeader.dump()) + "." + base64Url(payload.dump());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    // The first EVP_DigestSign call, with no buffer, only asks for the length; the second writes
    // the signature. A 2048-bit key gives 256 bytes, or 342 characters once encoded.
    if (context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) ==
            1) {
        signature.resize(length);
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
            signature.clear();
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    if (signature.empty()) throw std::runtime_error("test key: signing failed");
    return input + "." + base64Url(signature);
}

}  // namespace vantorelle::testing
