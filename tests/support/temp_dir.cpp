/*
 * Gives tests folders and environment values that destructors put away again, and looks for
 * folders by who can change them. folderOnlyTheUserCanChange() passes each candidate to
 * folderOthersCanChange(), which climbs from the folder to the root.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vantorelle::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vantorelle-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken the owner's rights off the folder, and remove_all could then not empty
    // it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::filesystem::path> folderOthersCanChange(const std::filesystem::path& path) {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(path, ec);
    for (auto folder = ec ? path : real; !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        // Parts that don't exist fail stat and are passed over, so a path yet to be made is judged
        // by its parents. A /tmp of mode 1777 counts as changeable despite its sticky bit.
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            ((info.st_mode & (S_IWGRP | S_IWOTH)) || (info.st_uid != 0 && info.st_uid != ::getuid())))
            return folder;
        // The root is its own parent, so the loop would never end without this.
        if (folder == folder.root_path()) break;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> folderOnlyTheUserCanChange() {
    std::vector<std::filesystem::path> candidates{std::filesystem::read_symlink("/proc/self/exe").parent_path()};
    if (const char* home = std::getenv("HOME"); home && *home == '/') candidates.emplace_back(home);
    for (const auto& folder : candidates)
        if (std::filesystem::is_directory(folder) && !folderOthersCanChange(folder)) return folder;
    return std::nullopt;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change, since setenv may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace vantorelle::testing
