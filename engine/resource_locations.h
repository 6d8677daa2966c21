#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// The build folder a program runs from, found by the file vantorelle-build-folder (which names the source tree's
// resources/) in the folder of the running executable or up to three above it. The file counts only when it is a
// regular file of the user's own that no one else may write: anyone may create files in /tmp, and an installed copy
// must never take a planted one for its build. Nothing for an installed program.
struct BuildFolder {
    std::filesystem::path folder;
    std::filesystem::path sourceResources;
};
std::optional<BuildFolder> runningBuildFolder();

// The prefix the running program is installed in: the folder above its bin/.
std::filesystem::path installedPrefix();

// What ships with the program (model archives, preset voices, the virtual-microphone definition) lives in
// resource folders, our "bundles": the folders listed in VANTORELLE_RESOURCES (colon-separated, the first being
// the main bundle); without it, the installed share folder under the program's own prefix, or, for a program run
// from its build folder, the source tree's resources/.
std::vector<std::filesystem::path> resourceFolders();

// The file NAME.EXT from the main bundle, else from the first other bundle that has it; nothing when none does.
std::optional<std::filesystem::path> bundleResourceURL(std::string_view name, std::string_view ext);

// $XDG_DATA_HOME/Vantorelle (by default ~/.local/share/Vantorelle): the application folder. Not created here.
std::filesystem::path applicationSupportDirectory();

// The application folder's voices/, created with its parents on every call; a failure to create is ignored and
// the path returned all the same (whoever then uses it reports the error).
std::filesystem::path voicesDirectoryURL();

}  // namespace vantorelle
