/*
 * Draws the random values of one browser sign-in and derives the challenge from its verifier, all
 * in one URL-safe base64 form.
 */
#include "platform/identity/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vantorelle {

namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// 32 bytes become 43 characters: 30 bytes give 40, the last two give 3, and the single '=' is left
// out.
QByteArray randomValue() {
    QByteArray bytes(32, Qt::Uninitialized);
    // The buffer is uninitialized until filled, so failure throws instead of returning it.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the sign-in");
    return bytes.toBase64(kBase64Url);
}

}  // namespace

BrowserSignInSecrets BrowserSignInSecrets::generate() {
    return {.state = randomValue(), .nonce = randomValue(), .codeVerifier = randomValue(), .start = randomValue()};
}

QByteArray pkceChallenge(const QByteArray& codeVerifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(codeVerifier.constData(), size_t(codeVerifier.size()), digest, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toBase64(kBase64Url);
}

}  // namespace vantorelle
