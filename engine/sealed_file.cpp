/*
 * Loads a file whole and, when it starts with the magic bytes, decrypts and authenticates the rest
 * through OpenSSL. Control runs from readArtifactData to readWholeFile, then, for a sealed file,
 * through a length check to openBox, with the key that artifactKey supplies. That key is the
 * override if one is set, else it is rebuilt from the two tables; the override is the one piece of
 * shared state and sits behind a mutex.
 */
#include "engine/sealed_file.h"

#include "engine/huge_pages.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace vantorelle {

namespace detail {
extern const std::array<uint8_t, 32> kArtifactKeyTableA;
extern const std::array<uint8_t, 32> kArtifactKeyTableB;
}  // namespace detail

namespace {

constexpr uint8_t kMagic[4] = {'V', 'N', 'T', '1'};
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Guards gOverride, so a key being read on one thread cannot be half replaced from another.
std::mutex gOverrideMutex;
std::optional<ArtifactKey> gOverride;

const char* caseName(CipherError::Case c) {
    switch (c) {
        case CipherError::Case::incorrectParameterSize:
            return "incorrectParameterSize";
        case CipherError::Case::authenticationFailure:
            return "authenticationFailure";
    }
    return "";
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& url) {
    // Always throws, so the code after a call may rely on the check. errno is passed as an
    // argument and so is saved before building the exception can change it.
    const auto fail = [&](int err) {
        throw std::filesystem::filesystem_error("cannot read file", url, std::error_code(err, std::generic_category()));
    };
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    // Closes the descriptor on each way out, including the throws below and a failed allocation.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    // A directory opens fine on Linux but is no file to read.
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // One byte more than the reported size: a 100-byte file gets 101 bytes, so the read that
    // returns 0 still has room and the buffer need not double just to find the end.
    std::vector<uint8_t> bytes = zeroedLargeVector<uint8_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
    size_t got = 0;
    for (;;) {
        if (got == bytes.size())
            bytes.resize(std::max<size_t>(bytes.size() * 2, 1 << 16));  // a file that grew, or no regular file
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal interrupted the call before it read anything; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// The caller must pass at least 28 bytes, nonce plus tag, or the subtraction for textBytes wraps
// around. The key comes by value, so wiping it here leaves the caller's copy alone.
std::vector<uint8_t> openBox(std::span<const uint8_t> box, ArtifactKey key) {
    const auto wipe = [&] { OPENSSL_cleanse(key.data(), key.size()); };
    const size_t textBytes = box.size() - kNonceBytes - kTagBytes;
    const uint8_t* nonce = box.data();
    const uint8_t* cipherText = box.data() + kNonceBytes;
    // A copy, because the OpenSSL control call takes a pointer to non-const data.
    uint8_t tag[kTagBytes];
    std::memcpy(tag, box.data() + kNonceBytes + textBytes, kTagBytes);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> plain = zeroedLargeVector<uint8_t>(textBytes);
    int len = 0;
    // The cipher is chosen first, then the nonce length, and the key and nonce go in last, since
    // the length must be known when the nonce is read.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
    // OpenSSL takes lengths as int: feed long files in slices.
    for (size_t done = 0; ok && done < textBytes;) {
        const int slice = static_cast<int>(std::min<size_t>(textBytes - done, 1u << 30));
        ok = EVP_DecryptUpdate(ctx.get(), plain.data() + done, &len, cipherText + done, slice) == 1;
        // GCM puts out as many bytes as it takes in, so the slice length advances both input and
        // output.
        done += static_cast<size_t>(slice);
    }
    // The tag must be set before the final call, which compares it and adds no plaintext of its
    // own.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + textBytes, &len) == 1;
    wipe();
    if (!ok) {
        // Nothing of a box that failed to authenticate may leave this function.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw CipherError(CipherError::Case::authenticationFailure);
    }
    return plain;
}

}  // namespace

CipherError::CipherError(Case c) : std::runtime_error(caseName(c)), case_(c) {}

std::vector<uint8_t> xorBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

ArtifactKey artifactKey() {
    {
        std::lock_guard lock(gOverrideMutex);
        if (gOverride) return *gOverride;
    }
    std::vector<uint8_t> combined = xorBytes(detail::kArtifactKeyTableA, detail::kArtifactKeyTableB);
    ArtifactKey key;
    std::copy(combined.begin(), combined.end(), key.begin());
    // The heap copy of the key is cleared before its memory is released; the vector would not do
    // so itself.
    OPENSSL_cleanse(combined.data(), combined.size());
    return key;
}

void overrideArtifactKeyForTesting(std::optional<ArtifactKey> key) {
    std::lock_guard lock(gOverrideMutex);
    gOverride = key;
}

std::vector<uint8_t> readArtifactData(const std::filesystem::path& url) {
    std::vector<uint8_t> bytes = readWholeFile(url);
    // The magic alone is a sealed file with an empty box, refused like any other box too short to open: returned as
    // plain data it would be the one sealed file that reads as its own four bytes.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return bytes;
    const std::span<const uint8_t> box = std::span<const uint8_t>(bytes).subspan(sizeof kMagic);
    // The smallest sealed file that passes is 4 + 12 + 16 = 32 bytes and opens to empty content.
    if (box.size() < kNonceBytes + kTagBytes) throw CipherError(CipherError::Case::incorrectParameterSize);
    return openBox(box, artifactKey());
}

}  // namespace vantorelle
