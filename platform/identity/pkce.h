#pragma once

// The one-time values of a browser sign-in. `state` ties the redirect to the sign-in that asked for it, the PKCE
// verifier lets only the program that started the sign-in trade the code for tokens, and `nonce` ties the ID token
// to this sign-in. `start` names the one-time local address the browser is handed instead of the authorize address,
// whose values would otherwise be on the opener's command line for every local user to read. Each is 32 bytes from
// the operating system's generator, base64url without padding.

#include <QByteArray>

namespace vantorelle {

struct BrowserSignInSecrets {
    QByteArray state;
    QByteArray nonce;
    QByteArray codeVerifier;
    QByteArray start;

    // Throws std::runtime_error when the system has no randomness to give.
    static BrowserSignInSecrets generate();
};

// The S256 code challenge of a verifier: base64url(SHA-256(verifier)), no padding.
QByteArray pkceChallenge(const QByteArray& codeVerifier);

}  // namespace vantorelle
