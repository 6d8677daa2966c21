// The login item as an XDG autostart entry: what it writes is a valid desktop entry that a real launcher (GLib's
// `gio launch`) starts, whatever the program's path holds; hand-edited entries count as off unless still ours; errors
// carry the system's words; nothing else in the folder is touched.

#include "platform/desktop/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::TempDir;

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A command's exit status and what it printed (both streams).
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The register error when a user without the right to write tries: as root (who may write anywhere) the attempt
// runs in a child that has given up root for nobody.
std::string registerErrorWithoutWriteAccess(const LoginItem& item, const std::filesystem::path& folder) {
    if (geteuid() != 0) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        std::string text;
        try {
            item.registerItem();
        } catch (const LoginItemError& e) {
            text = e.text().toStdString();
        }
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        return text;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string text = "registered";
        if (setgid(65534) != 0 || setuid(65534) != 0) text = "could not become nobody";
        try {
            if (text == "registered") item.registerItem();
        } catch (const LoginItemError& e) {
            text = e.text().toStdString();
        }
        [[maybe_unused]] const ssize_t written = write(pipeFds[1], text.data(), text.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return text;
}

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!place_) GTEST_SKIP() << "neither the test program's folder nor the home folder is closed to other users";
    }

    // An executable at `name` (inside a folder whose name also needs quoting) that leaves a mark when it runs.
    std::filesystem::path program(const std::string& name) {
        const auto folder = dir_ / "bin dir";
        std::filesystem::create_directories(folder);
        const auto path = folder / name;
        std::ofstream(path) << "#!/bin/sh\ntouch " << shellQuoted(marker().string()) << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::filesystem::path marker() const { return dir_ / "started"; }
    std::filesystem::path autostart() const { return dir_ / "config" / "autostart"; }

    // Not in the system's temporary folder: a program there is refused as a login item.
    const std::optional<std::filesystem::path> place_ = testing::folderOnlyTheUserCanChange();
    TempDir dir_{place_.value_or(std::filesystem::temp_directory_path())};
};

TEST_F(LoginItemTest, TheEntryIsValidAndStartsTheProgramWhateverItsPathHolds) {
    for (const std::string name : {"vantorelle", "with blanks  in it", "a \"quoted\" name", "100% sure %u %%",
                                   "back\\slash", "dollar $HOME and `tick`", "it's", "ünïcode ✓"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(marker());
        const LoginItem item(program(name), autostart());
        item.registerItem();
        EXPECT_EQ(item.status(), LoginItem::Status::enabled);
        const std::string text = readFile(item.entryPath());
        EXPECT_EQ(LoginItem::launchedProgram(text), item.program().string());

        const auto [valid, complaints] = run("desktop-file-validate " + shellQuoted(item.entryPath().string()));
        EXPECT_EQ(valid, 0) << complaints;
        EXPECT_EQ(complaints, "");
        const auto [launched, said] = run("gio launch " + shellQuoted(item.entryPath().string()));
        EXPECT_EQ(launched, 0) << said << text;
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker()); })) << text;

        item.unregisterItem();
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    }
}

TEST_F(LoginItemTest, OnlyOurEntryIsWrittenAndRemoved) {
    std::filesystem::create_directories(autostart());
    std::ofstream(autostart() / "other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
    const LoginItem item(program("vantorelle"), autostart());
    item.unregisterItem();  // none there: still a success
    item.registerItem();
    item.registerItem();  // again: replaced whole
    item.unregisterItem();
    item.unregisterItem();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(autostart()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"other.desktop"}) << "no temporary file stays behind either";
    EXPECT_EQ(readFile(autostart() / "other.desktop"), "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");

    // A folder that happens to carry our name is not ours to delete.
    std::filesystem::create_directories(item.entryPath());
    EXPECT_THROW(item.unregisterItem(), LoginItemError);
    EXPECT_TRUE(std::filesystem::is_directory(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, AHandEditedEntryCountsOnlyWhileItStillStartsThisProgramUnhidden) {
    const LoginItem item("/opt/vantorelle/bin/vantorelle", autostart());
    std::filesystem::create_directories(autostart());
    const std::string exec = "Exec=\"/opt/vantorelle/bin/vantorelle\"\n";
    struct Case {
        const char* what;
        std::string text;
        LoginItem::Status status;
    };
    const auto on = LoginItem::Status::enabled;
    const auto off = LoginItem::Status::notRegistered;
    for (const Case& c : {
             Case{"as written", LoginItem::entryText(item.program()), on},
             Case{
                 "comments, blanks, spaces around =, Hidden=false, another group after",
                 "# mine\n\n[Desktop Entry]\nType = Application\nHidden=false\n" + exec + "\n[Desktop Action x]\nA=b\n",
                 on},
             Case{"unquoted, with arguments",
                  "[Desktop Entry]\nType=Application\nExec=/opt/vantorelle/bin/vantorelle --x %U\n", on},
             Case{"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n" + exec, off},
             Case{"not an application", "[Desktop Entry]\nType=Link\n" + exec, off},
             Case{"another program", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", off},
             Case{"a field code in the program", "[Desktop Entry]\nType=Application\nExec=/opt/vantorelle/bin/%f\n",
                  off},
             Case{"no Exec", "[Desktop Entry]\nType=Application\n", off},
             Case{"Exec twice", "[Desktop Entry]\nType=Application\n" + exec + exec, off},
             Case{"a key before the group", "Type=Application\n[Desktop Entry]\n" + exec, off},
             Case{"another group first", "[Other]\n[Desktop Entry]\nType=Application\n" + exec, off},
             Case{"a quote left open", "[Desktop Entry]\nType=Application\nExec=\"/opt/vantorelle/bin/vantorelle\n",
                  off},
             Case{"an unknown escape", "[Desktop Entry]\nType=Application\nExec=/opt/vantorelle/bin/\\qvantorelle\n",
                  off},
             Case{"not UTF-8", "[Desktop Entry]\nType=Application\nName=\xff\xfe\n" + exec, off},
             Case{"empty", "", off},
             Case{"too large to be ours", LoginItem::entryText(item.program()) + "#" + std::string(70000, 'x') + "\n",
                  off},
         }) {
        SCOPED_TRACE(c.what);
        std::ofstream(item.entryPath(), std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(item.status(), c.status);
        EXPECT_EQ(readFile(item.entryPath()), c.text) << "reading changes nothing";
    }
}

TEST_F(LoginItemTest, FailuresCarryThePathAndTheSystemsWords) {
    // A file where the autostart folder should be.
    std::filesystem::create_directories(autostart().parent_path());
    std::ofstream(autostart()) << "not a folder";
    const LoginItem blocked(program("vantorelle"), autostart());
    try {
        blocked.registerItem();
        ADD_FAILURE() << "registered into a file";
    } catch (const LoginItemError& e) {
        EXPECT_EQ(e.text().toStdString(), blocked.entryPath().string() + ": Not a directory");
    }
    EXPECT_EQ(blocked.status(), LoginItem::Status::notRegistered);
    EXPECT_NO_THROW(blocked.unregisterItem()) << "there is no entry to remove";
    EXPECT_EQ(readFile(autostart()), "not a folder");

    // A folder the user may not write.
    const auto readOnly = dir_ / "locked" / "autostart";
    std::filesystem::create_directories(readOnly);
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
    // A program anyone may look at: as root the attempt runs as nobody, who cannot see into this test's folder.
    const LoginItem locked("/usr/bin/true", readOnly);
    EXPECT_EQ(registerErrorWithoutWriteAccess(locked, readOnly), locked.entryPath().string() + ": Permission denied");
    EXPECT_FALSE(std::filesystem::exists(locked.entryPath()));

    // A path no entry can carry.
    EXPECT_THROW(LoginItem::entryText("/opt/bad\x01name"), LoginItemError);
    EXPECT_THROW(LoginItem::entryText("/opt/bad\xffname"), LoginItemError);
}

// The desktop starts the entry's program at every login, long after this run: the program must be there, and no other
// user may be able to put theirs at its path.
TEST_F(LoginItemTest, RefusesAProgramThatIsGoneOrThatOthersCouldReplace) {
    const auto shared = dir_ / "shared";
    std::filesystem::create_directories(shared / "bin");
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::copy_file(program("vantorelle"), shared / "bin" / "vantorelle");
    std::filesystem::create_directory_symlink(shared / "bin", dir_ / "linked");
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::string text;
    };
    // A program file anyone may write, and one below a folder its group may write.
    const auto open = program("open");
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto grouped = dir_ / "grouped";
    std::filesystem::create_directories(grouped / "bin");
    std::filesystem::permissions(grouped, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
    std::filesystem::copy_file(program("vantorelle"), grouped / "bin" / "vantorelle");
    std::vector<Case> cases = {
        {"gone", dir_ / "bin dir" / "gone", (dir_ / "bin dir" / "gone").string() + ": No such file or directory"},
        {"below a folder everyone may write", shared / "bin" / "vantorelle",
         (shared / "bin" / "vantorelle").string() + ": the folder " + shared.string() +
             " can be changed by other users"},
        {"reached through a link into such a folder", dir_ / "linked" / "vantorelle",
         (dir_ / "linked" / "vantorelle").string() + ": the folder " + shared.string() +
             " can be changed by other users"},
        {"a program file everyone may write", open, open.string() + ": the program can be changed by other users"},
        {"below a folder its group may write", grouped / "bin" / "vantorelle",
         (grouped / "bin" / "vantorelle").string() + ": the folder " + grouped.string() +
             " can be changed by other users"},
    };
    if (::geteuid() == 0) {
        // As root, a folder of another user's: nobody's, closed to everyone else.
        const auto theirs = dir_ / "theirs";
        std::filesystem::create_directories(theirs);
        std::filesystem::copy_file(program("vantorelle"), theirs / "vantorelle");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back(
            {"below a folder of another user's", theirs / "vantorelle",
             (theirs / "vantorelle").string() + ": the folder " + theirs.string() + " can be changed by other users"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoginItem item(c.program, autostart());
        try {
            item.registerItem();
            ADD_FAILURE() << "registered";
        } catch (const LoginItemError& e) {
            EXPECT_EQ(e.text().toStdString(), c.text);
        }
        EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    }
}

// The package puts the program on PATH as /usr/bin/vantorelle: the entry names that path when it leads to the running
// program, wherever the file itself lies, and the running program's own path otherwise.
TEST_F(LoginItemTest, NamesTheInstalledProgramWhenItIsTheRunningOne) {
    const auto real = program("vantorelle");
    const auto onPath = dir_ / "usr" / "bin" / "vantorelle";
    std::filesystem::create_directories(onPath.parent_path());
    std::filesystem::create_symlink(real, onPath);
    const auto other = program("other");
    EXPECT_EQ(LoginItem::programToStart(real, onPath), onPath);
    EXPECT_EQ(LoginItem::programToStart(onPath, onPath), onPath);
    EXPECT_EQ(LoginItem::programToStart(other, onPath), other);
    EXPECT_EQ(LoginItem::programToStart(real, dir_ / "usr" / "bin" / "gone"), real);
    EXPECT_EQ(LoginItem::programToStart(real), real) << "this test program is no installed one";

    // The entry written for it names the installed path, which the refusals still check.
    const LoginItem item(LoginItem::programToStart(real, onPath), autostart());
    item.registerItem();
    EXPECT_EQ(LoginItem::launchedProgram(readFile(item.entryPath())), onPath.string());
}

// An upgrade replaces the program's file while it runs, and the kernel then names the running program
// "PATH (deleted)": the entry must name PATH, where the new copy is. The test program plays the upgraded one.
TEST_F(LoginItemTest, NamesTheInstalledProgramAfterAnUpgradeReplacedIt) {
    if (std::getenv("VANTORELLE_LOGIN_ITEM_UPGRADED")) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        std::filesystem::copy_file(self, self.string() + ".new");
        std::filesystem::rename(self.string() + ".new", self);
        std::printf("program=%s\n", LoginItem().program().c_str());
        return;
    }
    const auto copy = dir_ / "bin dir" / "vantorelle";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
    const auto [status, output] = run("VANTORELLE_LOGIN_ITEM_UPGRADED=1 " + shellQuoted(copy.string()) +
                                      " --gtest_filter=LoginItemTest.NamesTheInstalledProgramAfterAnUpgradeReplacedIt");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("program=" + copy.string() + "\n"), std::string::npos) << output;
}

TEST(LoginItemFolder, FollowsXdgConfigHome) {
    testing::ScopedEnv home("HOME", "/home/ada");
    {
        testing::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/conf");
        EXPECT_EQ(LoginItem::autostartFolder(), "/tmp/conf/autostart");
    }
    for (const char* ignored : {"", "relative/conf"}) {
        testing::ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(LoginItem::autostartFolder(), "/home/ada/.config/autostart") << ignored;
    }
}

}  // namespace
}  // namespace vantorelle
