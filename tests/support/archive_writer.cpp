/*
 * Collects named float tensors in memory and turns them into a JSON manifest plus a raw float
 * blob, either of which can be sealed with AES-256-GCM on the way to disk. The manifest and the
 * blob are built separately from the same stored values and zero count, so both must keep one
 * layout, or the offsets point at the wrong floats. Writing changes nothing in the writer, so one
 * writer can be saved several times with different options.
 */
#include "tests/support/archive_writer.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vantorelle::testing {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this source file.
const ArtifactKey kTestArtifactKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                      0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                      0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

namespace {

// An empty shape yields 1, as for a scalar, and a zero dimension yields 0. {512, 1, 10} yields
// 5120.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

}  // namespace

std::vector<uint8_t> sealBytes(std::span<const uint8_t> plain, const ArtifactKey& key, std::span<const uint8_t> nonce) {
    uint8_t iv[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
    if (!nonce.empty()) {
        if (nonce.size() != sizeof iv) throw std::invalid_argument("nonce must be 12 bytes");
        std::memcpy(iv, nonce.data(), sizeof iv);
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The ciphertext starts after the 4-byte mark and the 12-byte nonce. Ten plain bytes give 42
    // in all: ciphertext at 16, tag at 26.
    const size_t at = 4 + sizeof iv;
    std::vector<uint8_t> out(at + plain.size() + 16);
    std::memcpy(out.data(), "VNT1", 4);
    std::memcpy(out.data() + 4, iv, sizeof iv);
    int len = 0;
    // The null test comes first so that a failed allocation never reaches the cipher calls. GCM
    // adds no padding, so the final call writes no bytes and the tag can go straight after
    // plain.size() bytes. The tag exists only once that final call has succeeded.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + at + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + at + plain.size()) != 1)
        throw std::runtime_error("sealing failed");
    return out;
}

ArchiveWriter& ArchiveWriter::add(const std::string& name, std::vector<int64_t> shape, std::span<const float> values) {
    if (static_cast<int64_t>(values.size()) != elementCount(shape))
        throw std::invalid_argument(name + ": value count does not match shape");
    // The check above runs before anything is stored, so a mismatch leaves the writer unchanged.
    // The tensor keeps an index, not a pointer, because values_ may reallocate as it grows.
    values_.emplace_back(values.begin(), values.end());
    tensors_.push_back({name, std::move(shape), values_.size() - 1});
    return *this;
}

ArchiveWriter& ArchiveWriter::addRandom(const std::string& name, std::vector<int64_t> shape, WeightGenerator& gen,
                                        float scale) {
    // Drawing advances the caller's generator, so the order of addRandom calls decides which
    // values a tensor gets.
    const auto values = gen.uniform(static_cast<size_t>(elementCount(shape)), scale);
    return add(name, std::move(shape), values);
}

ArchiveWriter& ArchiveWriter::addZeros(const std::string& name, std::vector<int64_t> shape) {
    // The shared region needs to fit just the largest zero tensor: 4096 and 512 elements together
    // take 4096 floats, or 16384 bytes.
    zeroCount_ = std::max(zeroCount_, static_cast<size_t>(elementCount(shape)));
    tensors_.push_back({name, std::move(shape), std::nullopt});
    return *this;
}

ArchiveWriter& ArchiveWriter::addConstant(const std::string& name, std::vector<int64_t> shape, float value) {
    // These go in as ordinary values even when the constant is 0, so they take their own space in
    // the blob.
    const std::vector<float> values(static_cast<size_t>(elementCount(shape)), value);
    return add(name, std::move(shape), values);
}

ArchiveWriter& ArchiveWriter::setMeta(nlohmann::json meta) {
    meta_ = std::move(meta);
    return *this;
}

nlohmann::json ArchiveWriter::manifest() const {
    nlohmann::json tensors = nlohmann::json::array();
    // The zero region sits at the start of the blob; value tensors follow in the order they were added.
    size_t offset = zeroCount_ * sizeof(float);
    // With 4096 shared zeros and value tensors of 256 and 10 floats, the offsets are 16384 and
    // 17408. They count bytes of the plain blob, before any sealing.
    std::vector<size_t> offsets(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
        offsets[i] = offset;
        offset += values_[i].size() * sizeof(float);
    }
    for (const Tensor& t : tensors_)
        tensors.push_back({{"name", t.name}, {"shape", t.shape}, {"offset", t.valuesAt ? offsets[*t.valuesAt] : 0}});
    nlohmann::json m = {{"tensors", tensors}};
    if (meta_) m["meta"] = *meta_;
    return m;
}

std::vector<uint8_t> ArchiveWriter::blob() const {
    // The region order here must match the offsets computed in manifest(). Floats are copied in
    // the host's byte order.
    std::vector<uint8_t> bytes(zeroCount_ * sizeof(float), 0);
    for (const auto& v : values_) {
        const auto* p = reinterpret_cast<const uint8_t*>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * sizeof(float));
    }
    return bytes;
}

std::filesystem::path ArchiveWriter::write(const std::filesystem::path& base, Options options) const {
    const std::string text = manifest().dump();
    std::vector<uint8_t> json(text.begin(), text.end());
    std::vector<uint8_t> bin = blob();
    if (options.sealManifest) json = sealBytes(json);
    if (options.sealBlob) bin = sealBytes(bin);
    std::filesystem::create_directories(base.parent_path());
    // The extension is appended to the string, not replaced, so a base name containing a dot keeps
    // all of it.
    writeFile(std::filesystem::path(base.string() + ".json"), json);
    writeFile(std::filesystem::path(base.string() + ".bin"), bin);
    return base;
}

void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vantorelle::testing
