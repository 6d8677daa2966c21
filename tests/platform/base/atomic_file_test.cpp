// Replacing a file whole, with the disk failing at each step. The binary brings its own fsync() and close(): they are
// the C library's until a test arms them, and then fail for the descriptor of a file whose name holds the armed text,
// as a failing disk or a network file system's write-back would.
#include "platform/base/atomic_file.h"
#include "engine/private_folder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::atomic<bool> failFsync{false}, failClose{false};

bool isArmedFile(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)).find(".armed.json.") != std::string::npos;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (failFsync && isArmedFile(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int close(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    if (failClose && isArmedFile(fd)) {
        real(fd);  // Linux releases the descriptor even when it reports an error
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace vantorelle {
namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteFileAtomically, ReplacesTheWholeContentAndCreatesTheFolder) {
    testing::TempDir dir;
    const auto file = dir / "new folder" / "armed.json";
    ASSERT_TRUE(writeFileAtomically(file, "first"));
    ASSERT_TRUE(writeFileAtomically(file, "2nd"));
    EXPECT_EQ(readAll(file), "2nd");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Fault: every file was forced to 0644 whatever it replaced, so a recording the user kept private became readable by
// everyone at its next write. A file replaced keeps its access; a new one gets the mode asked for, whatever the umask.
// Fault: a private file an earlier version wrote 0644 stayed readable by everyone for good; a private write now takes
// away others' access and leaves the owner's bits.
TEST(WriteFileAtomically, KeepsAReplacedFilesModeAndGivesANewOneTheModeAskedFor) {
    testing::TempDir dir;
    const mode_t umask = ::umask(022);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;
        mode_t asked;
        mode_t expected;
    };
    for (const Case& c : {Case{"new, private", std::nullopt, kPrivateFileMode, 0600},
                          Case{"new, shared", std::nullopt, kSharedFileMode, 0644},
                          Case{"replacing a private file", 0600, kSharedFileMode, 0600},
                          Case{"replacing a shared file", 0644, kSharedFileMode, 0644},
                          Case{"replacing a group's file", 0640, kSharedFileMode, 0640},
                          Case{"a private write replacing a shared file", 0644, kPrivateFileMode, 0600},
                          Case{"a private write replacing an executable", 0755, kPrivateFileMode, 0700},
                          Case{"a private write replacing a read-only file", 0444, kPrivateFileMode, 0400},
                          // The access is kept, never a set-user or set-group ID: new bytes under an old grant.
                          Case{"replacing a set-user-ID program", 04755, kSharedFileMode, 0755},
                          Case{"replacing a set-group-ID, sticky file", 03644, kSharedFileMode, 0644},
                          Case{"a private write replacing a set-user-ID program", 04755, kPrivateFileMode, 0700}}) {
        SCOPED_TRACE(c.name);
        const auto file = dir / (std::string(c.name) + ".txt");
        if (c.existing) {
            std::ofstream(file) << "old";
            ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(writeFileAtomically(file, "new", c.asked));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    ::umask(umask);
}

// The user's folders: every one made on the way is 0700 under an open umask, and one of the user's made earlier with
// the umask loses the access of others; a folder the user linked elsewhere is left as it is.
TEST(MakePrivateFolder, MakesEveryMissingFolderPrivateAndClosesAnOpenOne) {
    testing::TempDir dir;
    const mode_t umask = ::umask(022);
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    ASSERT_TRUE(makePrivateFolder(dir / "a" / "b"));
    EXPECT_EQ(mode(dir / "a"), 0700u);
    EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
    std::filesystem::create_directory(dir / "open");
    ASSERT_EQ(mode(dir / "open"), 0755u);
    ASSERT_TRUE(makePrivateFolder(dir / "open"));
    EXPECT_EQ(mode(dir / "open"), 0700u);
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_TRUE(makePrivateFolder(dir / "linked"));
    EXPECT_EQ(mode(dir / "elsewhere"), 0755u);
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(makePrivateFolder(dir / "file"));
    ::umask(umask);
}

// Fault: the installed plug-in definition was renamed into place without fsync() and without a checked close(), so a
// failed write-back went unnoticed and a crash could leave a torn file under the good name.
TEST(WriteFileAtomically, AFailedFlushOrCloseLeavesTheOldFileAndNoTemporaryOne) {
    testing::TempDir dir;
    const auto file = dir / "armed.json";
    ASSERT_TRUE(writeFileAtomically(file, "old"));
    for (std::atomic<bool>* step : {&failFsync, &failClose}) {
        SCOPED_TRACE(step == &failFsync ? "fsync" : "close");
        *step = true;
        EXPECT_FALSE(writeFileAtomically(file, "new content"));
        *step = false;
        EXPECT_EQ(readAll(file), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
                  1);
    }
}

}  // namespace
}  // namespace vantorelle
