#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// A safetensors file, the weights format of published speech models: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range in the data after it, then the data. F32 and F16 tensors
// are read; values come out as float32. The file comes from the network, so every length, range and shape in the
// header is checked against the file before anything is read through it. Immutable once made.
class SafetensorsFile {
public:
    enum class DType { f32, f16 };

    struct Tensor {
        DType dtype = DType::f32;
        std::vector<int64_t> shape;
        uint64_t begin = 0;  // byte range in the data, after the header
        uint64_t end = 0;
    };

    // Reads the file whole. Throws MLStageError::artifactMissing for a file that cannot be opened, and
    // MLStageError::badArtifact("NAME: ...") for one that cannot be read or is not a usable safetensors file, NAME
    // being the file's name.
    static SafetensorsFile read(const std::filesystem::path& path);
    // The same checks on bytes in memory; `name` stands for the file in messages.
    static SafetensorsFile parse(std::vector<uint8_t> bytes, const std::string& name);

    const std::map<std::string, Tensor, std::less<>>& tensors() const { return tensors_; }
    const std::string& name() const { return name_; }

    // The values of a tensor whose stored shape must be `shape`. Throws MLStageError::badArtifact naming the file and
    // the tensor when it is missing ("NAME: missing tensor T") or shaped otherwise.
    std::vector<float> floats(std::string_view tensor, std::span<const int64_t> shape) const;
    std::vector<float> floats(std::string_view tensor, std::initializer_list<int64_t> shape) const {
        return floats(tensor, std::span<const int64_t>(shape.begin(), shape.size()));
    }

private:
    std::string name_;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    uint64_t dataStart_ = 0;
    std::map<std::string, Tensor, std::less<>> tensors_;
};

}  // namespace vantorelle
