/*
 * Checks which folder privateTemporaryFolder() picks for given environment variables, and that it
 * is a real directory of mode 0700. The tests point XDG_RUNTIME_DIR and TMPDIR into a TempDir
 * through ScopedEnv before calling the function, then compare the path and the raw mode. One test
 * covers the choice of place and the tightening of a loosened mode. The other occupies the
 * expected name with a link, then with another user's folder, and expects a sibling folder
 * instead.
 */
#include "platform/base/temporary_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // lstat does not follow a link, so a link to a 0700 folder cannot pass for the folder itself.
    // The file type stays in the result, so one comparison with S_IFDIR | 0700 checks type and
    // permissions together, and the 0 of a failed call matches neither.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & (S_IFMT | 07777) : 0;
}

TEST(PrivateTemporaryFolder, IsTheRuntimeFolderElseOneOfOurOwnUnderTmpdir) {
    TempDir dir;
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "tmp");
    const std::string own = "vantorelle-" + std::to_string(::geteuid());
    struct Case {
        const char* name;
        std::optional<std::string> runtime, tmpdir;
        fs::path folder;
    };
    for (const Case& c : {
             Case{"the runtime folder", (dir / "run").string(), (dir / "tmp").string(), dir / "run" / "Vantorelle"},
             Case{"no runtime folder", std::nullopt, (dir / "tmp").string(), dir / "tmp" / own},
             Case{"a relative runtime folder counts as none", "run", (dir / "tmp").string(), dir / "tmp" / own},
             Case{"so does a missing one", (dir / "gone").string(), (dir / "tmp").string(), dir / "tmp" / own},
         }) {
        SCOPED_TRACE(c.name);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(privateTemporaryFolder(), c.folder);
        EXPECT_EQ(modeOf(c.folder), S_IFDIR | 0700);
        // This makes the mode 0741. The next call finds the folder already there and must both
        // keep its path and bring it back to 0700.
        fs::permissions(c.folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
        EXPECT_EQ(privateTemporaryFolder(), c.folder);
        EXPECT_EQ(modeOf(c.folder), S_IFDIR | 0700) << "a folder of ours open to others is closed";
    }
}

// In a shared folder anyone may have put a folder (or a link to one) at our name first: it is never used, and a
// fresh folder beside it serves the process from then on.
TEST(PrivateTemporaryFolder, ALinkOrSomeoneElsesFolderAtItsPlaceIsNeverUsed) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", dir.path().string());
    const fs::path place = dir / ("vantorelle-" + std::to_string(::geteuid()));
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", place);

    const fs::path folder = privateTemporaryFolder();
    EXPECT_NE(folder, place);
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_EQ(folder.filename().string().rfind(place.filename().string() + "-", 0), 0u) << folder;
    EXPECT_EQ(modeOf(folder), S_IFDIR | 0700);
    EXPECT_EQ(privateTemporaryFolder(), folder) << "the same one for the rest of the process";
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    // The skip returns from the test, so the chown below is reached only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "only an administrator can give a folder to someone else";
    fs::remove(place);
    fs::create_directory(place);
    ASSERT_EQ(::chown(place.c_str(), 4242, 4242), 0);
    fs::remove_all(folder);  // the replacement is made afresh when it has gone
    const fs::path again = privateTemporaryFolder();
    EXPECT_NE(again, place);
    EXPECT_EQ(modeOf(again), S_IFDIR | 0700);
}

}  // namespace
}  // namespace vantorelle
