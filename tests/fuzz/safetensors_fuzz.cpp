// The safetensors reader on any bytes: a file whose every tensor reads back whole, or MLStageError, never a crash or
// a read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "engine/ml_stage_error.h"
#include "engine/safetensors_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto file =
            vantorelle::SafetensorsFile::parse(std::vector<uint8_t>(data, data + size), "model.safetensors");
        for (const auto& [name, tensor] : file.tensors()) {
            const std::vector<float> values = file.floats(name, tensor.shape);
            const uint64_t bytes = values.size() * (tensor.dtype == vantorelle::SafetensorsFile::DType::f32 ? 4 : 2);
            if (bytes != tensor.end - tensor.begin || tensor.end > size) __builtin_trap();
        }
    } catch (const vantorelle::MLStageError&) {
    }
    return 0;
}
