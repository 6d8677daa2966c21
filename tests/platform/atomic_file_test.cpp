// Replacing a file whole, with the disk failing at each step. The binary brings its own fsync() and close(): they are
// the C library's until a test arms them, and then fail for the descriptor of a file whose name holds the armed text,
// as a failing disk or a network file system's write-back would.
#include "platform/atomic_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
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
