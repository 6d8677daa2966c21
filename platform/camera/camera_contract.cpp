/*
 * Works out the camera extension's per-user paths from the environment, hashes files and creates
 * folders that only the current user can enter. The path functions create nothing and read the
 * environment on each call. The bus folder must therefore be made with ensureCameraBusFolder()
 * before a socket can be placed at cameraBusSocketPath(), under the same environment. Failures
 * come back as an empty string or false.
 */
#include "platform/camera/camera_contract.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace vantorelle::camera {

namespace {

// Unset, empty and relative values all give an empty path, which callers take as the sign to use
// their fallback.
std::filesystem::path absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return {};
    std::filesystem::path path(value);
    // Relative values are invalid by the XDG rules and would put files wherever the program was started.
    return path.is_absolute() ? path : std::filesystem::path();
}

std::filesystem::path runtimeFallback() {
    // The user id keeps the folders of different users apart in the shared /tmp.
    return "/tmp/vantorelle-runtime-" + std::to_string(geteuid());
}

}  // namespace

std::filesystem::path extensionHomePath() {
    std::filesystem::path dataHome = absoluteEnv("XDG_DATA_HOME");
    if (dataHome.empty()) {
        std::filesystem::path home = absoluteEnv("HOME");
        if (home.empty()) home = "/";
        dataHome = home / ".local" / "share";
    }
    return dataHome / kExtensionID;
}

std::filesystem::path clientActiveMarkerPath() {
    return extensionHomePath() / kClientActiveMarkerName;
}

std::filesystem::path cameraBusFolderPath() {
    std::filesystem::path runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (runtime.empty()) runtime = runtimeFallback();
    return runtime / kExtensionID;
}

std::filesystem::path cameraBusSocketPath() {
    return cameraBusFolderPath() / "bus.sock";
}

std::string fileSHA256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    char chunk[65536];
    // The last, short read sets the fail state but still has bytes to hash: 70000 bytes arrive as
    // 65536 and then 4464. An empty file gives the digest of no bytes, not an empty string.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (EVP_DigestUpdate(context.get(), chunk, size_t(in.gcount())) != 1) return {};
    }
    if (in.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
    static const char* kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

bool ensurePrivateFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == ENOENT) {
            // Missing parents get the XDG folder mode too; only the last folder is checked as ours.
            std::filesystem::path partial;
            // For /a/b this tries /, /a and /a/b in turn; those that exist are passed over.
            for (const auto& part : folder) {
                partial /= part;
                if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // lstat does not follow links, so a symbolic link in the folder's place is refused even when
    // it leads to a folder of ours.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

bool ensureCameraBusFolder() {
    // The fallback folder is checked by itself first, because the call below checks only the bus
    // folder inside it.
    if (absoluteEnv("XDG_RUNTIME_DIR").empty() && !ensurePrivateFolder(runtimeFallback())) return false;
    return ensurePrivateFolder(cameraBusFolderPath());
}

}  // namespace vantorelle::camera
