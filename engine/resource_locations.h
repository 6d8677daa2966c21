#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// What ships with the program (model archives, preset voices, the virtual-microphone definition) lives in
// resource folders, our "bundles": the folders listed in VANTORELLE_RESOURCES (colon-separated, the first being
// the main bundle); without it, the installed share folder, then the source tree's resources/.
std::vector<std::filesystem::path> resourceFolders();

// The file NAME.EXT from the main bundle, else from the first other bundle that has it; nothing when none does.
std::optional<std::filesystem::path> bundleResourceURL(std::string_view name, std::string_view ext);

// $XDG_DATA_HOME/Vantorelle (by default ~/.local/share/Vantorelle): the application folder. Not created here.
std::filesystem::path applicationSupportDirectory();

// The application folder's voices/, created with its parents on every call; a failure to create is ignored and
// the path returned all the same (whoever then uses it reports the error).
std::filesystem::path voicesDirectoryURL();

}  // namespace vantorelle
