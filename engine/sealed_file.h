#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vantorelle {

// A sealed file is "VNT1", then an AES-256-GCM box: a 12-byte nonce, the ciphertext, a 16-byte tag, no
// additional data. Model archives and voice pools may ship sealed; the program itself never writes one.

// Why a sealed file could not be opened. what() is the short case name.
class CipherError : public std::runtime_error {
public:
    enum class Case { incorrectParameterSize, authenticationFailure };
    explicit CipherError(Case c);
    Case kind() const noexcept { return case_; }

private:
    Case case_;
};

using ArtifactKey = std::array<uint8_t, 32>;

// The whole content of a model or voice-pool file, unsealed when it starts with the magic; any other content is
// returned unchanged. Throws std::filesystem::filesystem_error when the file cannot be read, and CipherError
// when a sealed file is too short to hold a box or does not authenticate: a sealed file is never returned unopened.
std::vector<uint8_t> readArtifactData(const std::filesystem::path& url);

// Byte-wise exclusive-or over the shorter length.
std::vector<uint8_t> xorBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The key sealed files are opened with, combined from the two build-time tables each time it is asked for.
ArtifactKey artifactKey();

// Test seam: tests seal fixtures under a key of their own. std::nullopt goes back to the build's key.
void overrideArtifactKeyForTesting(std::optional<ArtifactKey> key);

}  // namespace vantorelle
