#pragma once

#include <filesystem>

namespace vantorelle {

// Makes a folder for the user's own data: every missing folder on the way is made 0700 whatever the umask, and the
// folder itself, when it is already there as a folder of the user's (not a link), loses any access of others. False
// when it is not a folder afterwards.
bool makePrivateFolder(const std::filesystem::path& folder);

}  // namespace vantorelle
