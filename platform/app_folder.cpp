/*
 * Returns the path of the application support directory, creating missing folders first; if that
 * fails, the path is returned anyway.
 */
#include "platform/app_folder.h"

#include <system_error>

#include "engine/resource_locations.h"

namespace vantorelle {

std::filesystem::path applicationFolder() {
    std::filesystem::path folder = applicationSupportDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace vantorelle
