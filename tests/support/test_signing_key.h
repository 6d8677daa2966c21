#pragma once

// An RSA key that signs tokens the way the identity service does (RS256, compact form), and its public half as a
// JSON Web Key. Tests also use it to forge: another key, another algorithm, an edited payload.
//
//     TestSigningKey key("k1");
//     std::string token = key.sign({{"iss", issuer}, {"aud", clientId}, {"exp", now + 3600}});
//     nlohmann::json jwks = {{"keys", {key.jwk()}}};

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantorelle::testing {

// base64url without padding, as tokens and keys write their parts.
std::string base64Url(std::string_view bytes);

class TestSigningKey {
public:
    // A modulus of `bits` bits; the service's keys have 2048.
    explicit TestSigningKey(std::string keyId = "test-key", unsigned bits = 2048);
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    const std::string& keyId() const { return keyId_; }
    // {"kty": "RSA", "use": "sig", "alg": "RS256", "kid", "n", "e"}
    nlohmann::json jwk() const;
    // header.payload.signature. The header is {"alg": "RS256", "typ": "JWT", "kid"} with `header`'s members over it.
    std::string sign(const nlohmann::json& payload, const nlohmann::json& header = nlohmann::json::object()) const;

private:
    struct Impl;
    std::string keyId_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle::testing
