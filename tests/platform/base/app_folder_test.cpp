/*
 * Checks that applicationFolder() follows XDG_DATA_HOME, creates the folder when missing and
 * returns the same path when called again.
 */
#include "platform/base/app_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ApplicationFolder, IsTheDataFolderAndIsCreatedWithItsParents) {
    TempDir dir;
    // The test creates neither "not" nor "yet", so the first call has three levels to make,
    // counting Vantorelle.
    ScopedEnv data("XDG_DATA_HOME", (dir / "not/yet").string());
    const auto folder = applicationFolder();
    EXPECT_EQ(folder, dir / "not/yet/Vantorelle");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(applicationFolder(), folder) << "an existing folder is simply used";
}

}  // namespace
}  // namespace vantorelle
