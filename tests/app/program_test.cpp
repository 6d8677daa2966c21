// The program as a user starts it: app/vantorelle in a process of its own, with fresh XDG folders and no weights.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera/camera_bus_client.h"
#include "tests/support/temp_dir.h"

// Starts the built program as a child process and judges it from outside: by its exit status, its
// standard error and the X windows it owns. Program spawns the child on construction, collects its
// status through waitFor, and kills it on destruction if no status was collected. windowsOf runs
// the X command-line tools through run and parses their text to find the child's windows. The
// first test covers starts without a usable display; the two others need a real one and are
// skipped unless VANTORELLE_TEST_DISPLAY names it.
extern char** environ;

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The program, started with the environment of the tests changed by `changes` (an empty value removes a variable),
// its standard error going to a file.
class Program {
public:
    // Builds the child's environment in a map, so that a change replaces an inherited variable
    // rather than adding a second entry of the same name. The parent's own environment stays
    // untouched.
    Program(const TempDir& dir, std::map<std::string, std::string> changes) : stderrPath_(dir / "stderr.txt") {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            // Split at the first '=' only, since a value may hold more: "A=b=c" gives the name "A"
            // and the value "b=c".
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value.empty()) {
                env.erase(name);
            } else {
                env[name] = value;
            }
        }
        // The pointers in envp point into these strings, so all entries are in place before the
        // first pointer is taken; a later push_back could move them. They must live until
        // posix_spawn returns.
        std::vector<std::string> entries;
        for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        // posix_spawn finds the end of the list by this null pointer.
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is opened in the child, and O_TRUNC empties what an earlier program left
        // there. Two programs given the same folder would therefore share and cut one file.
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string program = VANTORELLE_APP;
        char* argv[] = {program.data(), nullptr};
        // posix_spawn returns an error number instead of setting errno. On failure pid_ goes back
        // to -1, which the tests check with ASSERT_GT and the destructor takes as nothing to kill.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // Once the status is collected, the system may give the process number to another process,
        // so kill must not be sent then. The waitpid after SIGKILL keeps a zombie from staying
        // behind.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The wait status once the program ended within `limit`, else nothing.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs. A status can be
            // collected only once: a later call gets an error here, and so returns nothing when
            // its limit is over.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Reads the file afresh at each call, so the lines are complete only after the program has
    // ended.
    std::vector<std::string> stderrLines() const {
        std::ifstream in(stderrPath_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path stderrPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Returns the command's standard output. Its exit status is dropped, and a failed popen gives an
// empty string, so callers see a failure only as text that lacks what they look for.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The X windows named "Vantorelle" that belong to `pid`, anywhere in the tree (a tray icon sits inside the tray
// host's window), by id, with their sizes ("1000x660").
std::map<std::string, std::string> windowsOf(const std::string& display, pid_t pid) {
    std::map<std::string, std::string> found;
    std::istringstream tree(run("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null"));
    for (std::string line; std::getline(tree, line);) {
        // The quotes and the colon are part of the search, so a longer title that merely contains
        // the name does not match.
        if (line.find("\"Vantorelle\":") == std::string::npos) continue;
        std::istringstream words(line);
        std::string id;
        words >> id;
        // The tree does not tell which process owns a window, so each candidate is asked for its
        // _NET_WM_PID. A window without that property is passed over.
        const std::string owner = run("DISPLAY=" + display + " xprop -id " + id + " _NET_WM_PID 2>/dev/null");
        if (owner.find("= " + std::to_string(pid)) == std::string::npos) continue;
        // The size follows the first double space after the class names in parentheses. From `("a"
        // "b")  1000x660+0+0  +5+5` the next word is "1000x660+0+0", and cutting it at the first
        // '+' leaves "1000x660".
        const auto x = line.find("  ", line.find(')'));
        std::istringstream rest(line.substr(x == std::string::npos ? 0 : x));
        std::string size;
        rest >> size;
        found[id] = size.substr(0, size.find('+'));
    }
    return found;
}

TEST(Program, WithoutADisplaySaysSoInOneLineAndExitsNonZero) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    // QT_QPA_PLATFORM is emptied or set in each case, so a platform chosen for the tests
    // themselves does not reach the child.
    const Case cases[] = {
        {"no display at all", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
        {"an X display that is not there", {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
        {"X asked for, none named", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the program and therefore destroyed after it: the child is gone before
        // its folder object is.
        TempDir dir;
        Program program(dir, c.env);
        ASSERT_GT(program.pid(), 0);
        const auto status = program.waitFor(10s);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        // An abort also ends the program, but by a signal; only a regular exit carries the exit
        // code checked next.
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << " instead of exiting";
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), 1);
        }
        const auto lines = program.stderrLines();
        // Stops the test here on any other count, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("display"), std::string::npos) << lines[0];
    }
}

TEST(Program, StartsOnAFreshMachineWithItsWindowAndTrayIcon) {
    const char* display = std::getenv("VANTORELLE_TEST_DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no test display with a tray host (scripts/test starts one)";
    TempDir dir;
    // A runtime folder of its own: the camera extension the program starts meets it there, and is stopped below.
    std::filesystem::create_directory(dir / "run");
    // The XDG base directory specification asks for a runtime folder that only its owner can
    // access.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    Program program(dir, {{"DISPLAY", display},
                          {"QT_QPA_PLATFORM", ""},
                          {"HOME", dir.path().string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_RUNTIME_DIR", (dir / "run").string()}});
    ASSERT_GT(program.pid(), 0);

    // The main window at 1000 × 660 and, in the tray host, the icon.
    std::string mainWindow, icon;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && (mainWindow.empty() || icon.empty())) {
        for (const auto& [id, size] : windowsOf(display, program.pid())) {
            // The two windows are told apart by size alone. They may appear in either order, so
            // each id is kept as the loop goes on.
            if (size == "1000x660") mainWindow = id;
            if (size == "16x16" || size == "22x22" || size == "24x24") icon = id;
        }
        if (program.waitFor(0ms)) break;
        std::this_thread::sleep_for(100ms);
    }
    // Fatal, unlike the icon's check, because the id goes into the xprop command below.
    ASSERT_FALSE(mainWindow.empty()) << "no main window appeared";
    EXPECT_FALSE(icon.empty()) << "no tray icon appeared";
    // Its minimum size, told to the window manager.
    const std::string hints = run("DISPLAY=" + std::string(display) + " xprop -id " + mainWindow + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: 1000 by 660"), std::string::npos) << hints;

    // The session ends it: it quits cleanly (engine first), at once.
    kill(program.pid(), SIGTERM);
    const auto status = program.waitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after SIGTERM";
    // SIGTERM left to its default action would end the process by signal, and WIFEXITED would be
    // false. Status 0 thus shows that the program handled it.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    for (const std::string& line : program.stderrLines()) {
        EXPECT_EQ(line.find(".qml"), std::string::npos) << line;
        // Without its first letter the word matches both "Warning" and "warning".
        EXPECT_EQ(line.find("arning"), std::string::npos) << line;
    }
    // The camera extension outlives the program, as a service does; this test's copy ends with the test.
    camera::CameraBusClient(dir / "run" / std::string(camera::kExtensionID) / "bus.sock").stopExtension();
}

TEST(Program, ASecondStartLeavesOneProgramWithItsWindow) {
    const char* display = std::getenv("VANTORELLE_TEST_DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no test display with a tray host (scripts/test starts one)";
    TempDir dir;
    std::filesystem::create_directory(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    // Both starts get this same environment, so the second finds the same home and runtime folders
    // as the first.
    const std::map<std::string, std::string> user = {{"DISPLAY", display},
                                                     {"QT_QPA_PLATFORM", ""},
                                                     {"HOME", dir.path().string()},
                                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                                     {"XDG_RUNTIME_DIR", (dir / "run").string()}};
    Program first(dir, user);
    ASSERT_GT(first.pid(), 0);
    const auto mainWindowsOf = [display](pid_t pid) {
        int count = 0;
        // The comparison adds 1 for a window of the main size and 0 for any other, such as the
        // tray icon.
        for (const auto& [id, size] : windowsOf(display, pid)) count += size == "1000x660";
        return count;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && mainWindowsOf(first.pid()) == 0 && !first.waitFor(0ms))
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(mainWindowsOf(first.pid()), 1) << "the first program showed no window";

    // The same user starts it again (from the launcher, say): that copy hands over and ends at once, quietly.
    TempDir secondOutput;
    // Its standard error goes to a folder of its own; in `dir` it would truncate the first
    // program's file.
    Program second(secondOutput, user);
    const auto status = second.waitFor(15s);
    ASSERT_TRUE(status.has_value()) << "the second start kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(second.stderrLines().empty()) << second.stderrLines().front();
    EXPECT_FALSE(first.waitFor(500ms).has_value()) << "the first program ended";
    // Still one: the second start has not made the first program open another main window.
    EXPECT_EQ(mainWindowsOf(first.pid()), 1);

    kill(first.pid(), SIGTERM);
    EXPECT_TRUE(first.waitFor(10s).has_value());
    camera::CameraBusClient(dir / "run" / std::string(camera::kExtensionID) / "bus.sock").stopExtension();
}

}  // namespace
}  // namespace vantorelle
