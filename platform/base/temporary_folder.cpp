#include "platform/base/temporary_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace vantorelle {

namespace {

// A folder of this user's own, not a link, that nobody else may enter. One that is ours but open to others is closed
// first: what it held before was never private anyway, and what comes now will be.
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path privateTemporaryFolder() {
    std::filesystem::path parent = absoluteFromEnvironment("XDG_RUNTIME_DIR");
    std::string name = "Vantorelle";
    std::error_code error;
    // A runtime folder that is named but missing (a session set up by hand) counts as none.
    if (parent.empty() || !std::filesystem::is_directory(parent, error)) {
        parent = absoluteFromEnvironment("TMPDIR");
        if (parent.empty()) parent = "/tmp";
        name = "vantorelle-" + std::to_string(::geteuid());
    }
    const std::filesystem::path folder = parent / name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot make the folder " + folder.string());
    if (isPrivateFolder(folder)) return folder;

    // Someone else's folder, or a link, at our place: a random name beside it serves this process from now on.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::filesystem::path> replacements;
    std::lock_guard lock(mutex);
    if (auto it = replacements.find(folder); it != replacements.end() && isPrivateFolder(it->second)) return it->second;
    std::string pattern = folder.string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a private folder in " + parent.string());
    return replacements[folder] = pattern;
}

}  // namespace vantorelle
