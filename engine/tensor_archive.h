#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/any_codable_value.h"

namespace vantorelle {

// A model's weights: a JSON manifest naming tensors (shape, byte offset) and a blob of little-endian float32
// values, either file possibly sealed. Read once when a model is built; immutable after that, so lookups are safe
// from any thread. Copies share the blob. A plain blob is mapped from its file rather than read into memory, and the
// pages of a tensor are let go once its values were copied out: a model that takes its tensors one by one then holds
// at most one of them twice, not its whole archive beside its own copy. (The file must stay as it is while the
// archive lives; model archives are never written in place.)
class TensorArchive {
public:
    struct Entry {
        std::string name;
        std::vector<int64_t> shape;
        int64_t offset = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Throws the file-reading error, the sealed-file error, nlohmann::json's parse, type or key errors for a
    // malformed manifest, or MLStageError::badArtifact for a manifest that is well-formed JSON but unusable.
    TensorArchive(const std::filesystem::path& manifestURL, const std::filesystem::path& dataURL);

    // Throw MLStageError::badArtifact ("missing tensor NAME", "NAME out of bounds", "NAME shape [..] != [..]").
    std::vector<int64_t> shape(std::string_view name) const;
    std::vector<float> floats(std::string_view name) const;
    std::vector<float> floats(std::string_view name, std::span<const int64_t> shape) const;
    std::vector<float> floats(std::string_view name, std::initializer_list<int64_t> shape) const {
        return floats(name, std::span<const int64_t>(shape.begin(), shape.size()));
    }

    const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
    std::span<const uint8_t> data() const;
    const std::map<std::string, AnyCodableValue>& meta() const { return meta_; }

private:
    const Entry& entry(std::string_view name) const;

    std::map<std::string, Entry, std::less<>> entries_;
    class Blob;
    std::shared_ptr<const Blob> data_;
    std::map<std::string, AnyCodableValue> meta_;
};

// "[1, 256]", "[]": how shapes appear in messages.
std::string formatShape(std::span<const int64_t> shape);

}  // namespace vantorelle
