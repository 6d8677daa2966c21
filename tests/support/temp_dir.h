#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorelle::testing {

// A private folder for one test, removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();
    // Inside `parent` rather than the system's temporary folder.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// The first folder at or above `path` (links followed) that someone besides the user could change (writable by its
// group or everyone, or owned by anyone but root and the user); nothing when there is none.
std::optional<std::filesystem::path> folderOthersCanChange(const std::filesystem::path& path);
// A place for files that must not lie below a folder others can change, such as a login item's program: the test
// program's own folder when it is such a place (a build under /tmp is not), else the user's home; nothing when
// neither is.
std::optional<std::filesystem::path> folderOnlyTheUserCanChange();

// Sets (or, with nullopt, unsets) an environment variable for one scope and puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vantorelle::testing
