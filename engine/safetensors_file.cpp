/*
 * Loads a safetensors file whole and hands out its F32 and F16 tensors as floats. read() fetches
 * the bytes and passes them to parse(), which checks the header against the size of the data: each
 * tensor must fill its byte range exactly, and no two may share bytes. floats() relies on those
 * checks and compares only the name and the shape before it copies. A file that cannot be opened
 * raises artifactMissing, a malformed one badArtifact.
 */
#include "engine/safetensors_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "engine/tensor_archive.h"
#include "engine/voice_pool.h"

namespace vantorelle {

static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian, copied as is");

namespace {

using nlohmann::json;

// The format's own readers refuse larger headers; one this size already describes hundreds of thousands of tensors.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;

[[noreturn]] void fail(const std::string& file, const std::string& what) {
    throw MLStageError::badArtifact(file + ": " + what);
}

// Offsets and dimensions are JSON integers; a fraction, a sign or a value past 2^63 would point at the wrong bytes.
uint64_t decodeCount(const json& v, const std::string& file, const std::string& what) {
    // The parser stores a non-negative integer as unsigned, so counts from a file take this
    // branch. A value of 2^63 or more drops out of it to fail(), which keeps the later cast to
    // int64_t exact; 3.0 is stored as a float and fails both tests.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return u;
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        return static_cast<uint64_t>(v.get<int64_t>());
    }
    fail(file, what + " is not a count of bytes or values");
}

SafetensorsFile::DType decodeDType(const json& v, const std::string& file, const std::string& tensor) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "F32") return SafetensorsFile::DType::f32;
        if (s == "F16") return SafetensorsFile::DType::f16;
        fail(file, "tensor " + tensor + " has dtype " + s + ", not F32 or F16");
    }
    fail(file, "tensor " + tensor + " has no dtype");
}

uint64_t elementBytes(SafetensorsFile::DType t) {
    return t == SafetensorsFile::DType::f32 ? 4 : 2;
}

}  // namespace

SafetensorsFile SafetensorsFile::read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MLStageError::artifactMissing(path.string());
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg() answers -1 on failure, which as a size_t would ask for an immense buffer.
    if (size < 0) fail(name, "cannot be read");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) fail(name, "cannot be read");
    return parse(std::move(bytes), name);
}

SafetensorsFile SafetensorsFile::parse(std::vector<uint8_t> bytes, const std::string& name) {
    SafetensorsFile file;
    file.name_ = name;
    if (bytes.size() < 8) fail(name, "is shorter than the 8 bytes of its header length");
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, bytes.data(), 8);
    // The subtraction cannot wrap after the check for 8 bytes, whereas headerLength + 8 could for
    // a length near 2^64.
    if (headerLength > bytes.size() - 8)
        fail(name, "the header's length " + std::to_string(headerLength) + " runs past the end of the file (" +
                       std::to_string(bytes.size()) + " bytes)");
    if (headerLength > kMaxHeaderBytes)
        fail(name, "the header of " + std::to_string(headerLength) + " bytes is too long");
    // Tensor offsets count from here, not from the start of the file: after a header of 100 bytes
    // the data starts at byte 108, and a tensor with offset 16 at byte 124.
    file.dataStart_ = 8 + headerLength;
    const uint64_t dataBytes = bytes.size() - file.dataStart_;

    json header;
    try {
        header = json::parse(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(file.dataStart_));
    } catch (const json::exception& e) {
        fail(name, std::string("the header is not JSON: ") + e.what());
    }
    if (!header.is_object()) fail(name, "the header is not a JSON object");

    struct Range {
        uint64_t begin, end;
        // Points at the name held as a key in tensors_, so that key must stay where it is while
        // later tensors are added.
        const std::string* tensor;
    };
    std::vector<Range> ranges;
    for (const auto& [tensorName, desc] : header.items()) {
        // This entry holds free-form notes about the file, not a tensor.
        if (tensorName == "__metadata__") continue;
        if (!desc.is_object()) fail(name, "tensor " + tensorName + " is not described by an object");
        Tensor t;
        const auto dtype = desc.find("dtype");
        // A missing dtype is passed on as JSON null, which decodeDType() refuses because it is not
        // a string.
        t.dtype = decodeDType(dtype == desc.end() ? json() : *dtype, name, tensorName);
        const auto shape = desc.find("shape");
        if (shape == desc.end() || !shape->is_array()) fail(name, "tensor " + tensorName + " has no shape");
        // Multiplied out saturating, so a header of huge dimensions cannot wrap round to the size of its bytes.
        uint64_t count = 1;
        bool empty = false;
        // A shape without dimensions leaves the count at 1, a scalar. For [4294967296, 4294967296]
        // the second step finds 2^32 above (2^64 - 1) / 2^32 and saturates, where the plain
        // product would wrap to 0.
        for (const json& d : *shape) {
            const uint64_t n = decodeCount(d, name, "a dimension of tensor " + tensorName);
            t.shape.push_back(static_cast<int64_t>(n));
            if (n == 0) empty = true;
            count = n != 0 && count > std::numeric_limits<uint64_t>::max() / n ? std::numeric_limits<uint64_t>::max()
                                                                               : count * n;
        }
        if (empty) count = 0;
        const auto offsets = desc.find("data_offsets");
        if (offsets == desc.end() || !offsets->is_array() || offsets->size() != 2)
            fail(name, "tensor " + tensorName + " has no data_offsets pair");
        t.begin = decodeCount((*offsets)[0], name, "an offset of tensor " + tensorName);
        t.end = decodeCount((*offsets)[1], name, "an offset of tensor " + tensorName);
        // The order of the pair is settled here, before the subtraction below, which would wrap if
        // begin lay past end.
        if (t.begin > t.end || t.end > dataBytes)
            fail(name, "tensor " + tensorName + " lies at bytes [" + std::to_string(t.begin) + ", " +
                           std::to_string(t.end) + "), outside the data (" + std::to_string(dataBytes) + " bytes)");
        const uint64_t length = t.end - t.begin;
        // The remainder is tested as well because the division drops it: an F16 tensor of shape
        // [3] needs 6 bytes, and 7 would otherwise pass as 7 / 2 = 3.
        if (length % elementBytes(t.dtype) != 0 || count != length / elementBytes(t.dtype))
            fail(name, "tensor " + tensorName + " of shape " + formatShape(t.shape) + " does not fill its " +
                           std::to_string(t.end - t.begin) + " bytes");
        // JSON keys are unique once parsed (a repeated name keeps its last description).
        const auto it = file.tensors_.emplace(tensorName, std::move(t)).first;
        // Tensors without bytes stay out of the overlap test: one at [8, 8) inside another's [0,
        // 16) shares nothing with it, yet would be reported.
        if (it->second.end > it->second.begin) ranges.push_back({it->second.begin, it->second.end, &it->first});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // Once sorted by begin, neighbours are enough: if any two ranges overlap, some adjacent pair
    // does. [0, 16) and [16, 24) only touch and pass.
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end)
            fail(name, "tensors " + *ranges[i - 1].tensor + " and " + *ranges[i].tensor + " overlap");

    // The bytes move in only after the last check and are const from then on, so the ranges
    // checked above stay valid for floats().
    file.bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return file;
}

std::vector<float> SafetensorsFile::floats(std::string_view tensor, std::span<const int64_t> shape) const {
    const auto it = tensors_.find(tensor);
    if (it == tensors_.end()) fail(name_, "missing tensor " + std::string(tensor));
    const Tensor& t = it->second;
    // The number of dimensions counts too: a stored [512, 512, 7] is refused when [512, 512, 1, 7]
    // is asked for, though both hold as many values.
    if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end()))
        fail(name_,
             "tensor " + std::string(tensor) + " has shape " + formatShape(t.shape) + ", not " + formatShape(shape));
    const uint8_t* data = bytes_->data() + dataStart_ + t.begin;
    const size_t count = (t.end - t.begin) / elementBytes(t.dtype);
    std::vector<float> values(count);
    if (count == 0) return values;  // an empty vector's data() may be null, which memcpy must not get
    if (t.dtype == DType::f32) {
        std::memcpy(values.data(), data, count * 4);
    } else {
        // Each half is copied out through memcpy because the data may start at an odd address, the
        // header before it being of any length.
        for (size_t i = 0; i < count; ++i) {
            uint16_t h;
            std::memcpy(&h, data + 2 * i, 2);
            values[i] = halfToFloat(h);
        }
    }
    return values;
}

}  // namespace vantorelle
