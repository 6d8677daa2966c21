/*
 * Parses the manifest into a map of entries, opens the blob, and copies tensors out of it on
 * request. The constructor checks the manifest's form only; whether a tensor fits in the blob is
 * checked in floats(), so a bad offset shows up when that tensor is asked for, not at load. Blob
 * hides whether the bytes are mapped or held in memory, and after each copy floats() tells it
 * which pages it may drop.
 */
#include "engine/tensor_archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "engine/sealed_file.h"

namespace vantorelle {

static_assert(std::endian::native == std::endian::little, "the blob is little-endian float32, copied as is");

namespace {

using nlohmann::json;

// Manifest integers are JSON numbers. A decoder that narrowed 2.5 to 2 or wrapped 2^64 to 0 would point a tensor
// at the wrong bytes, so anything that is not exactly a signed 64-bit integer rejects the archive.
int64_t decodeInt64(const json& v, const std::string& what) {
    // This test has to come first: is_number_integer() is true for unsigned numbers as well, and
    // reading 2^63 as int64_t would wrap to a negative value.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw MLStageError::badArtifact(what + " does not fit in 64 bits");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // A whole number written as a float passes, so 1e3 is read as 1000.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 itself is out of range; every double below it that is integral converts exactly.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            throw MLStageError::badArtifact(what + " is not an integer");
        return static_cast<int64_t>(d);
    }
    // A value of the wrong JSON type raises the library's own type error, while a number with an
    // unusable value is a badArtifact.
    throw json::type_error::create(302, what + ": type must be number, but is " + v.type_name(), &v);
}

// A manifest is outside input: "meta" nested 20,000 levels deep (40 KB of brackets) would otherwise exhaust the
// stack of the recursive decoding below. Real meta values are flat; anything this deep is no manifest of ours.
constexpr int kMaxMetaDepth = 64;

// The depth is that of v itself: values directly under "meta" have 1, and each array or object
// adds one. The check comes before the recursion, so level 64 is decoded and level 65 throws.
AnyCodableValue decodeValue(const json& v, int depth) {
    if (depth > kMaxMetaDepth)
        throw MLStageError::badArtifact("meta nested more than " + std::to_string(kMaxMetaDepth) + " levels deep");
    switch (v.type()) {
        case json::value_t::null:
            return AnyCodableValue::Null{};
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            // Every number becomes a double, so an integer beyond 2^53 in magnitude can lose its
            // low digits here, unlike shapes and offsets, which go through decodeInt64.
            return v.get<double>();
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::array: {
            AnyCodableValue::Array out;
            out.reserve(v.size());
            for (const auto& e : v) out.push_back(decodeValue(e, depth + 1));
            return out;
        }
        case json::value_t::object: {
            AnyCodableValue::Object out;
            for (const auto& [k, e] : v.items()) out.emplace(k, decodeValue(e, depth + 1));
            return out;
        }
        default:
            throw json::type_error::create(302, std::string("unsupported JSON value: ") + v.type_name(), &v);
    }
}

// Without this check a range-for would accept other types quietly: it walks an object's values,
// takes a scalar as one element and null as an empty list.
const json& requireArray(const json& v, const char* key) {
    if (!v.is_array())
        throw json::type_error::create(302, std::string(key) + ": type must be array, but is " + v.type_name(), &v);
    return v;
}

}  // namespace

// The blob's bytes: an unsealed copy in memory, or a read-only private mapping of the plain file.
class TensorArchive::Blob {
public:
    // When map() declines for whatever reason, be it a sealed, empty or unopenable file,
    // readArtifactData takes over and any error comes from there. view_ then points into bytes_,
    // which stays valid because a Blob is neither copied nor changed once it is open.
    static std::shared_ptr<const Blob> open(const std::filesystem::path& url) {
        auto blob = std::shared_ptr<Blob>(new Blob);
        if (!blob->map(url)) {
            blob->bytes_ = readArtifactData(url);
            blob->view_ = blob->bytes_;
        }
        return blob;
    }
    ~Blob() {
        if (mapped_) ::munmap(mapped_, mappedSize_);
    }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    std::span<const uint8_t> bytes() const { return view_; }

    // The whole pages of [offset, offset + size) go back to the file: read again, they come from it, unchanged.
    void release(int64_t offset, int64_t size) const {
        // Bytes held in memory have no file to come back from, so only a mapping is released.
        if (!mapped_) return;
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<uintptr_t>(mapped_) + static_cast<uintptr_t>(offset);
        // The start is rounded up and the end down, so a page shared with a neighbouring tensor
        // stays. With 4096-byte pages, offset 100 and size 10000 release only bytes 4096 to 8191;
        // a tensor that covers no whole page releases nothing.
        const uintptr_t begin = (start + page - 1) & ~(page - 1),
                        end = (start + static_cast<uintptr_t>(size)) & ~(page - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }

private:
    Blob() = default;

    // A plain file is mapped; a sealed one (the magic in front) is left to readArtifactData, which opens it.
    bool map(const std::filesystem::path& url) {
        const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        char magic[4] = {};
        // An empty file is left out because mmap refuses a length of 0. A file under 4 bytes is
        // too short to hold the magic and counts as plain.
        const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                           (st.st_size < 4 || ::pread(fd, magic, 4, 0) != 4 || std::memcmp(magic, "VNT1", 4) != 0);
        // The mapping stays valid after the descriptor is closed, until the destructor unmaps it.
        void* p = plain ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return false;
        mapped_ = p;
        mappedSize_ = static_cast<size_t>(st.st_size);
        view_ = std::span(static_cast<const uint8_t*>(p), mappedSize_);
        return true;
    }

    std::vector<uint8_t> bytes_;
    void* mapped_ = nullptr;
    size_t mappedSize_ = 0;
    std::span<const uint8_t> view_;
};

std::span<const uint8_t> TensorArchive::data() const {
    return data_->bytes();
}

TensorArchive::TensorArchive(const std::filesystem::path& manifestURL, const std::filesystem::path& dataURL) {
    const std::vector<uint8_t> manifestBytes = readArtifactData(manifestURL);
    const json manifest = json::parse(manifestBytes.begin(), manifestBytes.end());

    for (const json& t : requireArray(manifest.at("tensors"), "tensors")) {
        Entry e;
        e.name = t.at("name").get<std::string>();
        for (const json& d : requireArray(t.at("shape"), "shape")) e.shape.push_back(decodeInt64(d, e.name + " shape"));
        e.offset = decodeInt64(t.at("offset"), e.name + " offset");
        // One name, two tensors: whichever a model got would be an accident of file order.
        if (entries_.contains(e.name)) throw MLStageError::badArtifact("duplicate tensor " + e.name);
        // The name is needed both as the key and inside the entry, so it is copied before the
        // entry is moved.
        std::string key = e.name;
        entries_.emplace(std::move(key), std::move(e));
    }

    std::map<std::string, AnyCodableValue> meta;
    // A missing or null "meta" gives an empty map.
    if (const auto it = manifest.find("meta"); it != manifest.end() && !it->is_null()) {
        if (!it->is_object())
            throw json::type_error::create(302, std::string("meta: type must be object, but is ") + it->type_name(),
                                           &*it);
        for (const auto& [k, v] : it->items()) meta.emplace(k, decodeValue(v, 1));
    }

    // The blob is opened last, so a malformed manifest throws before the data file is touched.
    data_ = Blob::open(dataURL);
    meta_ = std::move(meta);
}

const TensorArchive::Entry& TensorArchive::entry(std::string_view name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw MLStageError::badArtifact("missing tensor " + std::string(name));
    return it->second;
}

std::vector<int64_t> TensorArchive::shape(std::string_view name) const {
    return entry(name).shape;
}

std::vector<float> TensorArchive::floats(std::string_view name) const {
    const Entry& e = entry(name);
    const auto outOfBounds = [&] { return MLStageError::badArtifact(std::string(name) + " out of bounds"); };

    // Starting from 1 makes an empty shape a scalar with one value, while a dimension of 0 gives
    // an empty tensor.
    int64_t count = 1;
    for (const int64_t d : e.shape) {
        // Negative dimensions are refused one by one, since the product of two of them would look
        // like a valid count.
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) throw outOfBounds();
    }
    int64_t size = 0, end = 0;
    // Each step is checked for overflow before the next uses its result. A shape of [2, 3] at
    // offset 16 takes 24 bytes and ends at 40, so the blob must hold at least 40 bytes.
    if (e.offset < 0 || __builtin_mul_overflow(count, int64_t{4}, &size) ||
        __builtin_add_overflow(e.offset, size, &end) || end > static_cast<int64_t>(data_->bytes().size()))
        throw outOfBounds();

    std::vector<float> values(static_cast<size_t>(count));
    // A byte copy works at any offset, including one that is not a multiple of 4, where reading
    // through a float pointer would be misaligned.
    if (count > 0) std::memcpy(values.data(), data_->bytes().data() + e.offset, static_cast<size_t>(size));
    data_->release(e.offset, size);
    return values;
}

std::vector<float> TensorArchive::floats(std::string_view name, std::span<const int64_t> shape) const {
    const Entry& e = entry(name);
    // The four-iterator form compares lengths too, so [256] does not match [1, 256] although both
    // hold 256 values.
    if (!std::equal(e.shape.begin(), e.shape.end(), shape.begin(), shape.end()))
        throw MLStageError::badArtifact(std::string(name) + " shape " + formatShape(e.shape) +
                                        " != " + formatShape(shape));
    return floats(name);
}

std::string formatShape(std::span<const int64_t> shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace vantorelle
