/*
 * Checks the safetensors reader on files assembled in memory from a JSON header and raw data
 * bytes. One test reads a well-formed file from disk and looks tensors up by name and shape; the
 * other parses broken files and compares the error text. Parsing refuses a header that does not
 * fit the data, while a missing name or a wrong shape is reported only when floats is called.
 */
#include "engine/safetensors_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/ml_stage_error.h"
#include "tests/support/archive_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model_writer.h"

namespace vantorelle {
namespace {

using nlohmann::json;
using testing::safetensorsBytes;

// Copies the values' memory as it stands, four bytes per float and without conversion.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Returns the error text, or "accepted" if nothing was thrown, so a file that wrongly parses shows
// up as a message mismatch.
std::string failureOf(std::vector<uint8_t> bytes) {
    try {
        SafetensorsFile::parse(std::move(bytes), "model.safetensors");
    } catch (const MLStageError& e) {
        return e.text();
    }
    return "accepted";
}

TEST(SafetensorsFile, ReadsF32AndF16Tensors) {
    testing::TempDir dir;
    std::vector<uint8_t> data = floatBytes({1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f});
    // Half-precision values go in low byte first: 0x3C00 becomes the bytes 00 3C.
    for (uint16_t h : {0x3C00, 0xC000, 0x7BFF}) data.insert(data.end(), {uint8_t(h & 0xff), uint8_t(h >> 8)});
    // Offsets count from the start of the data, not of the file. Six floats fill bytes 0 to 24,
    // three halves fill 24 to 30, and the empty tensor starts and ends at 30, the very end of the
    // data.
    const json header = {{"__metadata__", {{"format", "pt"}}},
                         {"b", {{"dtype", "F16"}, {"shape", {3}}, {"data_offsets", {24, 30}}}},
                         {"a", {{"dtype", "F32"}, {"shape", {2, 3}}, {"data_offsets", {0, 24}}}},
                         {"empty", {{"dtype", "F32"}, {"shape", {0, 4}}, {"data_offsets", {30, 30}}}}};
    testing::writeFile(dir / "model.safetensors", safetensorsBytes(header, data));
    const SafetensorsFile file = SafetensorsFile::read(dir / "model.safetensors");
    // The __metadata__ entry is not counted as a tensor.
    EXPECT_EQ(file.tensors().size(), 3u);
    EXPECT_EQ(file.floats("a", {2, 3}), (std::vector<float>{1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f}));
    EXPECT_EQ(file.floats("b", {3}), (std::vector<float>{1.0f, -2.0f, 65504.0f}));
    EXPECT_TRUE(file.floats("empty", {0, 4}).empty());

    const auto lookup = [&](const char* name, std::initializer_list<int64_t> shape) {
        try {
            file.floats(name, shape);
        } catch (const MLStageError& e) {
            return e.text();
        }
        return std::string("found");
    };
    EXPECT_EQ(lookup("c", {1}), "model.safetensors: missing tensor c");
    // [3, 2] also holds six values, so shapes are compared dimension by dimension and not by their
    // count. The next lookup shows that even a trailing 1 makes a difference.
    EXPECT_EQ(lookup("a", {3, 2}), "model.safetensors: tensor a has shape [2, 3], not [3, 2]");
    EXPECT_EQ(lookup("a", {2, 3, 1}), "model.safetensors: tensor a has shape [2, 3], not [2, 3, 1]");
}

// Each broken file fails with a sentence that names it and the tensor at fault, and reads nothing through the header.
TEST(SafetensorsFile, RefusesHeadersThatDoNotDescribeTheFile) {
    const std::vector<uint8_t> data = floatBytes({1, 2, 3, 4});
    // The shape is passed as JSON so that a case can give negative or huge dimensions. The offsets
    // are unsigned integers, so the case with a fractional one builds its entry by hand.
    const auto tensor = [](const char* dtype, json shape, uint64_t begin, uint64_t end) {
        return json{{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    std::vector<uint8_t> longHeader = safetensorsBytes({{"a", tensor("F32", {4}, 0, 16)}}, data);
    // The file starts with the header length in eight bytes, lowest first. Overwriting the first
    // two gives 0xff + 0x7f * 256 = 32767; the higher bytes are already zero because the real
    // header is short.
    longHeader[0] = 0xff;
    longHeader[1] = 0x7f;
    // Most entries break one thing and keep the rest consistent. Bytes [4, 20) have the right
    // length for four floats but end past 16, and [0, 8) and [4, 12) each fit but share bytes 4 to
    // 8. The huge shape stands for 2^65 values, a product that wraps to 0 in 64 bits.
    const std::vector<Case> cases = {
        {"too short", {1, 2, 3}, "model.safetensors: is shorter than the 8 bytes of its header length"},
        {"header longer than the file", longHeader, "model.safetensors: the header's length 32767 runs past the end"},
        {"not JSON", safetensorsBytes(json("x"), data), "model.safetensors: the header is not a JSON object"},
        {"offsets past the data", safetensorsBytes({{"a", tensor("F32", {4}, 4, 20)}}, data),
         "model.safetensors: tensor a lies at bytes [4, 20), outside the data (16 bytes)"},
        {"offsets reversed", safetensorsBytes({{"a", tensor("F32", {0}, 8, 4)}}, data),
         "model.safetensors: tensor a lies at bytes [8, 4)"},
        {"overlapping", safetensorsBytes({{"a", tensor("F32", {2}, 0, 8)}, {"b", tensor("F32", {2}, 4, 12)}}, data),
         "model.safetensors: tensors a and b overlap"},
        {"unknown dtype", safetensorsBytes({{"a", tensor("I64", {2}, 0, 16)}}, data),
         "model.safetensors: tensor a has dtype I64, not F32 or F16"},
        {"shape and bytes disagree", safetensorsBytes({{"a", tensor("F32", {3}, 0, 16)}}, data),
         "model.safetensors: tensor a of shape [3] does not fill its 16 bytes"},
        {"huge shape", safetensorsBytes({{"a", tensor("F32", {uint64_t(1) << 62, 8}, 0, 16)}}, data),
         "model.safetensors: tensor a of shape [4611686018427387904, 8] does not fill its 16 bytes"},
        {"negative dimension", safetensorsBytes({{"a", tensor("F32", {-4}, 0, 16)}}, data),
         "model.safetensors: a dimension of tensor a is not a count of bytes or values"},
        {"fractional offset",
         safetensorsBytes({{"a", json{{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0.5, 16}}}}}, data),
         "model.safetensors: an offset of tensor a is not a count of bytes or values"},
        {"no offsets", safetensorsBytes({{"a", json{{"dtype", "F32"}, {"shape", {4}}}}}, data),
         "model.safetensors: tensor a has no data_offsets pair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failureOf(c.bytes);
        // Only the beginning is compared, so an expected text may stop before the end of the
        // sentence, as the one for reversed offsets does. The full message is printed on a
        // mismatch.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
}

}  // namespace
}  // namespace vantorelle
