/*
 * Checks where resource files and the voices folder are looked for, by setting environment
 * variables around temporary folders and comparing the returned paths. Resources come from the
 * folders listed in VANTORELLE_RESOURCES or, without it, from the source tree. Voices live under
 * XDG_DATA_HOME or, without a usable value there, under HOME. Each variable has to be set before
 * the call that depends on it.
 */
#include "engine/resource_locations.h"

#include <gtest/gtest.h>

#include "tests/support/archive_writer.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Creates the parent folders first, since the callers name files in folders that do not exist yet.
// One byte is enough because only paths and existence are compared.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    testing::writeFile(p, std::vector<uint8_t>{1});
}

TEST(BundleResource, MainBundleFirstThenOthersInOrder) {
    TempDir dir;
    const auto main = dir / "main", second = dir / "second", third = dir / "third";
    touch(main / "vocoder_weights.json");
    touch(second / "vocoder_weights.json");
    touch(second / "mavik_pool.bin");
    touch(third / "mavik_pool.bin");
    touch(third / "extra.bin");
    // Empty entries in the list are skipped, not read as the working folder.
    ScopedEnv env("VANTORELLE_RESOURCES", ":" + main.string() + "::" + second.string() + ":" + third.string() + ":");

    struct Case {
        const char* name;
        const char* ext;
        std::optional<std::filesystem::path> expected;
    };
    // The first two files exist in two folders each, and the earlier folder wins.
    // vocoder_weights.bin is not found although the .json exists, so the extension is part of the
    // match.
    const Case cases[] = {
        {"vocoder_weights", "json", main / "vocoder_weights.json"},
        {"mavik_pool", "bin", second / "mavik_pool.bin"},
        {"extra", "bin", third / "extra.bin"},
        {"vocoder_weights", "bin", std::nullopt},
        {"absent", "json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + c.ext);
        EXPECT_EQ(bundleResourceURL(c.name, c.ext), c.expected);
    }
}

// A program run from its build folder (as the tests are) takes the source tree's resources, and nothing under its
// would-be prefix; an installed copy is checked by tests/app/installed_program_test.sh.
TEST(BundleResource, FromTheBuildFolderTheSourceTreeResourcesAreTheBundle) {
    ScopedEnv env("VANTORELLE_RESOURCES", std::nullopt);
    const auto build = runningBuildFolder();
    ASSERT_TRUE(build.has_value());
    EXPECT_TRUE(std::filesystem::exists(build->folder / "CMakeCache.txt")) << build->folder;
    const auto folders = resourceFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders.front(), build->sourceResources);
    EXPECT_EQ(folders.front().filename(), "resources");
    EXPECT_TRUE(std::filesystem::exists(folders.front() / "Vantorelle.driver")) << folders.front();
}

TEST(VoicesFolder, CreatedUnderXdgDataHomeAndStableWhenPresent) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    const auto voices = voicesDirectoryURL();
    EXPECT_EQ(voices, dir / "Vantorelle" / "voices");
    ASSERT_TRUE(std::filesystem::is_directory(voices));
    // The second call finds the folder already there and must leave its contents alone.
    touch(voices / "keep.bin");
    EXPECT_EQ(voicesDirectoryURL(), voices);
    EXPECT_TRUE(std::filesystem::exists(voices / "keep.bin"));
}

TEST(VoicesFolder, DefaultsToLocalShareUnderHome) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    // An unset, an empty and a relative value all count as no setting, so each falls back to HOME.
    for (std::optional<std::string> value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"relative/path"}}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(applicationSupportDirectory(), dir / ".local" / "share" / "Vantorelle");
    }
}

TEST(VoicesFolder, FailureToCreateIsIgnored) {
    TempDir dir;
    // No folder can be created below a regular file. The path is still returned, so getting one
    // does not prove that the folder exists.
    testing::writeFile(dir / "file", std::vector<uint8_t>{1});  // a file where a folder must go
    ScopedEnv data("XDG_DATA_HOME", (dir / "file").string());
    EXPECT_EQ(voicesDirectoryURL(), dir / "file" / "Vantorelle" / "voices");
}

}  // namespace
}  // namespace vantorelle
