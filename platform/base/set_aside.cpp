#include "platform/base/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantorelle {

namespace {

// Moves `from` to `to` unless `to` exists; errno tells why not.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace flag: a hard link fails just as well when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

std::optional<std::filesystem::path> setAside(const std::filesystem::path& file) {
    const std::string stem = file.stem().string(), extension = file.extension().string();
    for (int n = 1; n <= 1000; ++n) {
        const std::string suffix = n == 1 ? ".unreadable" : ".unreadable-" + std::to_string(n);
        const std::filesystem::path target = file.parent_path() / (stem + suffix + extension);
        if (moveWithoutReplacing(file, target)) return target;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vantorelle
