#include "platform/base/app_folder.h"

#include "engine/private_folder.h"
#include "engine/resource_locations.h"

namespace vantorelle {

std::filesystem::path applicationFolder() {
    std::filesystem::path folder = applicationSupportDirectory();
    // It holds the user's recordings, voices and practice history: nobody else may look in.
    makePrivateFolder(folder);  // a failure shows in what uses it
    return folder;
}

}  // namespace vantorelle
