#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/sealed_file.h"
#include "tests/support/weight_generator.h"

namespace vantorelle::testing {

// The key test fixtures are sealed with; ScopedTestKey makes the reader use it.
extern const ArtifactKey kTestArtifactKey;

class ScopedTestKey {
public:
    explicit ScopedTestKey(const ArtifactKey& key = kTestArtifactKey) { overrideArtifactKeyForTesting(key); }
    ~ScopedTestKey() { overrideArtifactKeyForTesting(std::nullopt); }
    ScopedTestKey(const ScopedTestKey&) = delete;
    ScopedTestKey& operator=(const ScopedTestKey&) = delete;
};

// "VNT1" + nonce + AES-256-GCM ciphertext + tag. A fixed nonce keeps fixtures reproducible; tests never reuse
// a (key, nonce) pair for secrecy, only for the reader's sake.
std::vector<uint8_t> sealBytes(std::span<const uint8_t> plain, const ArtifactKey& key = kTestArtifactKey,
                               std::span<const uint8_t> nonce = {});

// Writes a tensor archive (NAME.json + NAME.bin) the way the shipped ones are laid out.
//
//     ArchiveWriter w;
//     w.add("g", {256}, values);
//     w.addRandom("conv.weight", {512, 1, 10}, gen, 0.05f);
//     w.addZeros("big.bias", {4096});                     // every zero tensor shares one region of the blob
//     w.write(dir / "encoder_weights");                  // or write(base, {.sealManifest = true})
//
// Sharing the zero region is what keeps full-size archives down to megabytes.
class ArchiveWriter {
public:
    struct Options {
        bool sealManifest = false;
        bool sealBlob = false;
    };

    ArchiveWriter& add(const std::string& name, std::vector<int64_t> shape, std::span<const float> values);
    ArchiveWriter& addRandom(const std::string& name, std::vector<int64_t> shape, WeightGenerator& gen, float scale);
    ArchiveWriter& addZeros(const std::string& name, std::vector<int64_t> shape);
    ArchiveWriter& addConstant(const std::string& name, std::vector<int64_t> shape, float value);
    ArchiveWriter& setMeta(nlohmann::json meta);

    nlohmann::json manifest() const;
    std::vector<uint8_t> blob() const;
    // Returns the base path; the files are base + ".json" and base + ".bin".
    std::filesystem::path write(const std::filesystem::path& base, Options options) const;
    std::filesystem::path write(const std::filesystem::path& base) const { return write(base, Options{}); }

private:
    struct Tensor {
        std::string name;
        std::vector<int64_t> shape;
        std::optional<size_t> valuesAt;  // index into values_, none for a zero tensor
    };
    std::vector<Tensor> tensors_;
    std::vector<std::vector<float>> values_;
    size_t zeroCount_ = 0;
    std::optional<nlohmann::json> meta_;
};

void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> readFile(const std::filesystem::path& path);

}  // namespace vantorelle::testing
