/*
 * Works out where the program's resources and the user's own data lie, from environment variables,
 * the path of the running executable and a marker file. bundleResourceURL() walks the list of
 * resourceFolders(), which asks the environment first, then runningBuildFolder(), then
 * installedPrefix(). The environment is read again on every call, while the build folder is looked
 * up once per process and kept. voicesDirectoryURL() builds on applicationSupportDirectory() and
 * is the one function here that changes the disk.
 */
#include "engine/resource_locations.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "engine/private_folder.h"

namespace vantorelle {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::filesystem::path runningExecutable() {
    std::error_code ec;
    // A failure gives an empty path instead of an exception; runningBuildFolder() then starts from
    // an empty parent and searches nothing.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// The marker file of a build folder in `folder`, when it is one the user made.
std::optional<BuildFolder> buildFolderAt(const std::filesystem::path& folder) {
    const std::filesystem::path marker = folder / "vantorelle-build-folder";
    // O_NOFOLLOW refuses a link as the marker, and O_NONBLOCK keeps the open from hanging on a
    // FIFO of that name. The checks below use the descriptor, so they concern the very file that
    // is read.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char text[4096];
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
        !(info.st_mode & (S_IWGRP | S_IWOTH)))
        length = ::read(fd, text, sizeof text);
    ::close(fd);
    // A read that fills the buffer may have cut the path short, so at most 4095 bytes are
    // accepted. A failed check leaves length at -1 and ends here too.
    if (length <= 0 || size_t(length) == sizeof text) return std::nullopt;
    std::string resources(text, size_t(length));
    while (!resources.empty() && (resources.back() == '\n' || resources.back() == '\r')) resources.pop_back();
    if (resources.empty() || resources.front() != '/' || resources.find('\n') != std::string::npos) return std::nullopt;
    return BuildFolder{folder, resources};
}

std::filesystem::path homeDirectory() {
    if (std::string home = env("HOME"); !home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

std::vector<std::filesystem::path> resourceFolders() {
    std::vector<std::filesystem::path> folders;
    if (const std::string list = env("VANTORELLE_RESOURCES"); !list.empty()) {
        size_t start = 0;
        // Empty entries are skipped: "/a::/b" gives /a and /b, and a list of colons alone falls
        // through to the default folders.
        while (start <= list.size()) {
            const size_t colon = std::min(list.find(':', start), list.size());
            if (colon > start) folders.emplace_back(list.substr(start, colon - start));
            start = colon + 1;
        }
        if (!folders.empty()) return folders;
    }
    if (const auto build = runningBuildFolder())
        folders.push_back(build->sourceResources);
    else
        folders.push_back(installedPrefix() / VANTORELLE_DATADIR / "vantorelle");
    return folders;
}

std::filesystem::path installedPrefix() {
    return (runningExecutable().parent_path() / VANTORELLE_PREFIX_FROM_BIN).lexically_normal();
}

std::optional<BuildFolder> runningBuildFolder() {
    static const std::optional<BuildFolder> found = [] {
        std::filesystem::path folder = runningExecutable().parent_path();
        for (int level = 0; level < 4 && !folder.empty(); ++level, folder = folder.parent_path()) {
            if (auto build = buildFolderAt(folder)) return build;
            // The root's parent is the root itself, never an empty path, so without this the same
            // folder would be tried again.
            if (folder == folder.root_path()) break;
        }
        return std::optional<BuildFolder>();
    }();
    return found;
}

std::optional<std::filesystem::path> bundleResourceURL(std::string_view name, std::string_view ext) {
    std::string file(name);
    if (!ext.empty()) file.append(".").append(ext);
    // The main bundle first, then every bundle in order: the main one is the first of them, so one pass does both.
    for (const auto& folder : resourceFolders()) {
        std::error_code ec;
        std::filesystem::path candidate = folder / file;
        // With the error code, a folder that cannot be examined counts as one without the file
        // instead of throwing.
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path applicationSupportDirectory() {
    std::filesystem::path dataHome = env("XDG_DATA_HOME");
    // Relative values are invalid by the XDG rules and would land files wherever the program was started.
    if (dataHome.empty() || dataHome.is_relative()) dataHome = homeDirectory() / ".local" / "share";
    return dataHome / "Vantorelle";
}

std::filesystem::path voicesDirectoryURL() {
    std::filesystem::path voices = applicationSupportDirectory() / "voices";
    makePrivateFolder(voices);  // the user's voices, for the user alone
    return voices;
}

}  // namespace vantorelle
