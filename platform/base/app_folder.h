#pragma once

#include <filesystem>

namespace vantorelle {

// The application folder (see applicationSupportDirectory()), created with any missing parents on every call, so a
// file can be written into it at once, and private (makePrivateFolder). A failure to create is ignored: whoever
// writes there meets the error.
std::filesystem::path applicationFolder();

}  // namespace vantorelle
