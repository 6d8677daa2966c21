#include "engine/resource_locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"

namespace vantorelle {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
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
        while (start <= list.size()) {
            const size_t colon = std::min(list.find(':', start), list.size());
            if (colon > start) folders.emplace_back(list.substr(start, colon - start));
            start = colon + 1;
        }
        if (!folders.empty()) return folders;
    }
    folders.emplace_back(VANTORELLE_INSTALLED_RESOURCES);
    folders.emplace_back(VANTORELLE_SOURCE_RESOURCES);
    return folders;
}

std::optional<std::filesystem::path> bundleResourceURL(std::string_view name, std::string_view ext) {
    std::string file(name);
    if (!ext.empty()) file.append(".").append(ext);
    // The main bundle first, then every bundle in order: the main one is the first of them, so one pass does both.
    for (const auto& folder : resourceFolders()) {
        std::error_code ec;
        std::filesystem::path candidate = folder / file;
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
