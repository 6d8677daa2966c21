#include "engine/voice_pool.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "engine/ml_stage_error.h"
#include "engine/private_folder.h"
#include "engine/resource_locations.h"
#include "engine/sealed_file.h"
#include "engine/voice_converter.h"

namespace vantorelle {

static_assert(std::endian::native == std::endian::little, "pool rows are little-endian binary16, written as is");

namespace {

constexpr int64_t kRowBytes = int64_t{kFrameDim} * 2;

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// A sidecar integer: exactly an integer of JSON, read without narrowing. Unsigned values beyond the signed range
// come back as nothing, for the caller to reject.
std::optional<int64_t> sidecarInteger(const nlohmann::json& object, const char* key) {
    const nlohmann::json& v = object.at(key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (!v.is_number_integer())
        throw nlohmann::json::type_error::create(
            302, std::string(key) + ": type must be integer, but is " + (v.is_number() ? "number" : v.type_name()), &v);
    return v.get<int64_t>();
}

}  // namespace

bool isSafeVoiceIdentifier(const std::string& voice) {
    return voice.find('/') == std::string::npos && voice.find('\0') == std::string::npos &&
           voice.find("..") == std::string::npos;
}

std::optional<PoolFiles> poolFiles(const std::string& voice) {
    if (!isSafeVoiceIdentifier(voice)) return std::nullopt;
    const std::string base = voice + "_pool";
    if (const auto bin = bundleResourceURL(base, "bin")) {
        if (const auto json = bundleResourceURL(base, "json")) return PoolFiles{*bin, *json};
    }
    const std::filesystem::path folder = voicesDirectoryURL();
    PoolFiles files{folder / (base + ".bin"), folder / (base + ".json")};
    std::error_code ec;
    if (std::filesystem::exists(files.bin, ec) && std::filesystem::exists(files.json, ec)) return files;
    return std::nullopt;
}

uint16_t floatToHalf(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t magnitude = x & 0x7fffffffu;
    const uint32_t exponent = magnitude >> 23;
    if (exponent == 0xff) {
        // Infinity stays infinity; a NaN keeps its top payload bits and is forced quiet so it stays a NaN.
        if (magnitude == 0x7f800000u) return sign | 0x7c00u;
        return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    }
    if (exponent >= 143) return sign | 0x7c00u;  // 2^16 and above: beyond every finite half
    if (exponent < 102) return sign;             // below 2^-25: rounds to zero (2^-25 itself is a tie, to even 0)

    uint32_t mantissa, shift;
    uint32_t bits;
    if (exponent < 113) {
        // Subnormal half: units of 2^-24, so the 24-bit significand shifts right by 126 - exponent (14 to 24).
        mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        shift = 126 - exponent;
        bits = mantissa >> shift;
    } else {
        mantissa = magnitude & 0x7fffffu;
        shift = 13;
        bits = ((exponent - 112) << 10) | (mantissa >> shift);
    }
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // A carry out of the mantissa moves to the next exponent, and from the largest finite half to infinity:
    // exactly what rounding asks for.
    if (rest > halfway || (rest == halfway && (bits & 1u))) ++bits;
    return static_cast<uint16_t>(sign | bits);
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24, exact in float.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 0x1f) {
        // A NaN widens quiet, as the processor's own conversion does.
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa ? 0x400000u : 0u) | (mantissa << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

VoicePool VoicePool::load(const std::filesystem::path& bin, const std::filesystem::path& json) {
    const std::vector<uint8_t> sidecarBytes = readArtifactData(json);
    const nlohmann::json sidecar = nlohmann::json::parse(sidecarBytes.begin(), sidecarBytes.end());
    const std::optional<int64_t> rows = sidecarInteger(sidecar, "rows");
    const std::optional<int64_t> dim = sidecarInteger(sidecar, "dim");
    if (dim != kFrameDim)
        throw MLStageError::badArtifact("pool dim " + (dim ? std::to_string(*dim) : sidecar.at("dim").dump()));

    const std::vector<uint8_t> blob = readArtifactData(bin);
    // A negative count, or one whose byte size overflows, must not turn into a small or wrapped size that
    // passes the length check; such a pool is as unusable as a short blob.
    int64_t needed = 0;
    if (!rows || *rows < 0 || __builtin_mul_overflow(*rows, kRowBytes, &needed) ||
        static_cast<uint64_t>(needed) > blob.size())
        throw MLStageError::badArtifact("pool blob too small");

    VoicePool pool;
    pool.rows = *rows;
    pool.features.resize(static_cast<size_t>(*rows) * kFrameDim);
    pool.rowNorms.resize(static_cast<size_t>(*rows));
    for (size_t i = 0; i < pool.features.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, blob.data() + 2 * i, 2);
        pool.features[i] = halfToFloat(h);
    }
    for (int64_t r = 0; r < *rows; ++r) {
        const float* row = pool.features.data() + r * kFrameDim;
        float sum = 0.0f;
        for (int i = 0; i < kFrameDim; ++i) sum += row[i] * row[i];
        pool.rowNorms[static_cast<size_t>(r)] = std::max(std::sqrt(sum), 1e-8f);
    }
    return pool;
}

VoicePoolWriter::VoicePoolWriter(std::string voice, const std::filesystem::path& directory) : voice_(std::move(voice)) {
    files_ = {directory / (voice_ + "_pool.bin"), directory / (voice_ + "_pool.json")};
    // An identifier with a separator or ".." would place (and first remove) files outside the folder.
    if (!isSafeVoiceIdentifier(voice_))
        throw MLStageError::badArtifact("couldn't create " + files_.bin.filename().string());
    std::error_code ignored;
    std::filesystem::remove(files_.bin, ignored);
    std::filesystem::remove(files_.json, ignored);
    fd_ = openPrivateFile(files_.bin);  // the user's voice
    if (fd_ < 0) throw MLStageError::badArtifact("couldn't create " + files_.bin.filename().string());
}

VoicePoolWriter::~VoicePoolWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void VoicePoolWriter::append(const std::vector<std::vector<float>>& rows) {
    if (rows.empty()) return;
    for (const auto& row : rows) {
        if (row.size() != static_cast<size_t>(kFrameDim))
            throw MLStageError::badArtifact("feature row of " + std::to_string(row.size()) + ", expected " +
                                            std::to_string(kFrameDim));
    }
    if (fd_ < 0) throwErrno("pool blob is closed", files_.bin, EBADF);
    std::vector<uint16_t> halves;
    halves.reserve(rows.size() * kFrameDim);
    for (const auto& row : rows)
        for (const float v : row) halves.push_back(floatToHalf(v));

    // One batch, one write; the loop only continues a write the kernel cut short.
    const auto* bytes = reinterpret_cast<const uint8_t*>(halves.data());
    size_t left = halves.size() * sizeof(uint16_t);
    while (left > 0) {
        const ssize_t n = ::write(fd_, bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write pool blob", files_.bin, errno);
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    rows_ += static_cast<int64_t>(rows.size());
}

PoolFiles VoicePoolWriter::finish() {
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close() reports an error, so it is forgotten either way;
        // closing it again later could close a descriptor that another part of the process has since opened.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throwErrno("cannot close pool blob", files_.bin, errno);
    }
    finished_ = true;
    const std::string text = nlohmann::json{{"rows", rows_}, {"dim", kFrameDim}, {"voice", voice_}}.dump();
    if (const int error = writePrivateFile(files_.json, text))
        throwErrno("cannot write pool sidecar", files_.json, error);
    return files_;
}

void VoicePoolWriter::discard() noexcept {
    if (finished_) return;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    std::error_code ignored;
    std::filesystem::remove(files_.bin, ignored);
    std::filesystem::remove(files_.json, ignored);
}

}  // namespace vantorelle
