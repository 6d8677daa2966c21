// The real system-extension service: the camera extension of this build started from the build folder under private
// runtime and data folders, left running for the next request, another build replaced only when the delegate allows
// it, and the service's own errors. Every extension still running at a test's end is stopped by its process id.

#include "platform/camera/extension_activator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QThread>
#include <fstream>

#include "platform/camera/camera_bus_client.h"
#include "tests/camera/camera_test_env.h"
#include "tests/camera_extension/camera_fixtures.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using Action = ExtensionActivationDelegate::ReplacementAction;

// The program sits in the folder named by its identifier, under SystemExtensions, under the
// bundle, so three parents up from here is the bundle path the first test expects from the
// service.
const std::filesystem::path kExtension = VANTORELLE_CAMERA_EXTENSION;
// Serves both as the identifier submitted in a request and as the folder name in bundleWith and in
// the expected messages, so these have to stay the same text.
const std::string kID = "durezu.quorvan.vantorelle.app.camera";

// Stands in for the application side of a request and notes what it was told. It is a QObject
// because activate passes it as the request's owner as well as its delegate. A test uses a fresh
// one for each request, since nothing here resets the counters or the answers.
class RecordingDelegate : public QObject, public ExtensionActivationDelegate {
public:
    Action reply = Action::replace;
    int questions = 0;
    bool offMainThread = false;
    std::optional<int> finished;
    std::optional<ActivationError> failed;

    // The question makes sense only between two different builds of one extension, so equal hashes
    // fail here, whichever reply the test has prepared.
    Action actionForReplacingExtension(const ExtensionProperties& existing,
                                       const ExtensionProperties& replacement) override {
        note();
        ++questions;
        EXPECT_EQ(existing.bundleIdentifier, kID);
        EXPECT_NE(existing.executableSHA256, replacement.executableSHA256);
        return reply;
    }
    // A call here fails the running test on the spot, so no test has to check for it afterwards.
    void requestNeedsUserApproval() override { ADD_FAILURE() << "never asks for approval"; }
    void requestDidFinish(int result) override {
        note();
        finished = result;
    }
    void requestDidFail(const ActivationError& error) override {
        note();
        failed = error;
    }
    // Tests whether an answer is present, not its value: a result of 0 in finished still counts as
    // answered. Callers then check which of the two was set.
    bool answered() const { return finished || failed; }

private:
    // The flag is only ever switched on, so one callback on a wrong thread stays visible even when
    // later ones arrive on the main thread.
    void note() { offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread(); }
};

class ExtensionActivatorTest : public testing::CameraTestEnvironment {
protected:
    // Runs before the base class is destroyed, while dir_ can still be used to find the processes.
    ~ExtensionActivatorTest() override {
        // Whatever a test left running in its private folder, answering on the bus or not.
        testing::stopCameraExtensionsIn(dir_ / "run");
    }
    // Submits one request and runs the event loop until the delegate has an answer, for at most 15
    // seconds. A failed ASSERT leaves only this helper and not the calling test, so callers still
    // check finished or failed themselves.
    void activate(ExtensionActivator& service, RecordingDelegate& delegate) {
        service.submit({.identifier = kID, .owner = &delegate, .delegate = &delegate});
        EXPECT_FALSE(delegate.answered()) << "answers come later, through the main queue";
        ASSERT_TRUE(processUntil([&] { return delegate.answered(); }, 15s));
        EXPECT_FALSE(delegate.offMainThread);
    }
    // A bundle of our own with one extension folder: its info.json and the file to run, as given.
    std::filesystem::path bundleWith(const std::string& info, const std::filesystem::path& program = {},
                                     const std::string& programText = {}) {
        // The path is the same on each call. A caller that wants other contents has to remove the
        // bundle folder first, because copy_file throws when its target already exists.
        const auto folder = dir_ / "bundle" / "SystemExtensions" / kID;
        std::filesystem::create_directories(folder);
        // An empty text means no info.json at all, which is a different case from an info.json
        // with unusable contents.
        if (!info.empty()) std::ofstream(folder / "info.json") << info;
        if (!program.empty()) {
            // The file gets this name whatever the source is called, so an info.json naming "gone"
            // points at nothing although a runnable file lies beside it. With programText given,
            // program only has to be non-empty, as the "x" in the cases below.
            const auto target = folder / "vantorelle-camera";
            if (programText.empty())
                std::filesystem::copy_file(program, target);
            else
                std::ofstream(target) << programText;
            // A file written through ofstream has no execute permission. Without this the start
            // would fail for lack of permission, before the contents were looked at, and the "Exec
            // format error" case would see another message.
            std::filesystem::permissions(target, std::filesystem::perms::owner_all);
        }
        return dir_ / "bundle";
    }
};

TEST_F(ExtensionActivatorTest, TheExtensionOfThisBuildStartsDetachedAndIsKeptForTheNextRequest) {
    SystemExtensionActivator service;
    EXPECT_EQ(service.bundlePath(), kExtension.parent_path().parent_path().parent_path()) << "the build folder";
    RecordingDelegate first;
    activate(service, first);
    ASSERT_EQ(first.finished, ExtensionActivationDelegate::kCompleted)
        << (first.failed ? first.failed->fullDescription() : "");
    // Asks the bus who is serving instead of relying on the delegate's answer; the hash then ties
    // that process to the file in the build folder.
    const auto running = camera::CameraBusClient().identity();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->sha256, camera::fileSHA256(kExtension));
    // Another session than ours, not our child, and nothing of ours on its standard streams.
    const pid_t pid = pid_t(running->pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field of stat is the command name in parentheses and may itself hold spaces or
    // parentheses, so reading starts after the last ")". From "4321 (a b) S 1 ..." this leaves "S
    // 1 ...", giving state "S" and parent "1".
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, parent;
    fields >> state >> parent;
    EXPECT_NE(std::stol(parent), long(::getpid()));
    for (int fd : {0, 1, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");

    RecordingDelegate second;
    activate(service, second);
    EXPECT_EQ(second.finished, ExtensionActivationDelegate::kCompleted);
    // The running copy has the same executable as the one asked for, so there is nothing to
    // replace and nothing to ask.
    EXPECT_EQ(second.questions, 0);
    // The hash would also match after a restart; only the unchanged process id shows that the
    // first copy was left alone.
    EXPECT_EQ(camera::CameraBusClient().identity()->pid, running->pid) << "never stopped: it may serve a call";
}

TEST_F(ExtensionActivatorTest, AnotherBuildIsReplacedOnlyWhenTheDelegateSaysSo) {
    // The sanitizer build is the same extension with another executable, as an older version would be.
    camera::ChildProcess other({VANTORELLE_CAMERA_EXTENSION_ASAN}, dir_ / "other.out", dir_ / "other.err");
    // The other build has to be answering on the bus before the service looks, or the service
    // would find no running copy and have no question to ask. Comparing process ids makes sure
    // that the answer comes from this child.
    ASSERT_TRUE(processUntil(
        [&] {
            const auto running = camera::CameraBusClient().identity();
            return running && running->pid == other.pid();
        },
        10s))
        << testing::readText(dir_ / "other.err");
    SystemExtensionActivator service;

    RecordingDelegate keep;
    keep.reply = Action::cancel;
    activate(service, keep);
    EXPECT_EQ(keep.questions, 1);
    // A refusal by the delegate reaches it as a failed request and not as a completed one, with
    // the running copy untouched.
    ASSERT_TRUE(keep.failed);
    EXPECT_EQ(keep.failed->domain, "Vantorelle");
    EXPECT_EQ(keep.failed->code, kExtensionCouldNotStart);
    EXPECT_EQ(keep.failed->localizedDescription,
              "the camera extension could not start: another copy runs and was kept");
    EXPECT_EQ(camera::CameraBusClient().identity()->pid, other.pid());

    // The default reply is Action::replace, so this delegate needs no setting.
    RecordingDelegate replace;
    activate(service, replace);
    EXPECT_EQ(replace.questions, 1);
    EXPECT_EQ(replace.finished, ExtensionActivationDelegate::kCompleted);
    EXPECT_EQ(other.wait(5s), 0) << "the other one was asked to leave";
    EXPECT_EQ(camera::CameraBusClient().identity()->sha256, camera::fileSHA256(kExtension));
}

TEST_F(ExtensionActivatorTest, ItsOwnFailuresNameWhatWentWrong) {
    // Kept outside the bundle folder, which the loop below deletes before each case.
    const auto pidFile = dir_ / "stuck.pid";
    struct Case {
        const char* what;
        // A function and not a ready path, because the cases share one bundle folder: each lays
        // down its files only when its turn comes, after remove_all has cleared those of the case
        // before.
        std::function<std::filesystem::path()> bundle;
        int code;
        std::string text;
    };
    const std::string folder = (dir_ / "bundle" / "SystemExtensions" / kID).string();
    for (const auto& c : {
             // The three kExtensionMissing cases name the extension's folder in their text, even
             // where the folder exists and only the program is unusable. The later cases have no
             // info.json or an unreadable one and still get as far as the program, under the file
             // name that bundleWith gives it.
             Case{"no extension folder", [&] { return dir_ / "nowhere"; }, kExtensionMissing,
                  "the camera extension is missing: " + (dir_ / "nowhere" / "SystemExtensions" / kID).string()},
             Case{"info.json names a program that is not there",
                  [&] { return bundleWith(R"({"id": "x", "executable": "gone"})", "/bin/true"); }, kExtensionMissing,
                  "the camera extension is missing: " + folder},
             Case{"info.json names a path out of the folder",
                  [&] { return bundleWith(R"({"executable": "../../../../../bin/true"})"); }, kExtensionMissing,
                  "the camera extension is missing: " + folder},
             Case{"not a program", [&] { return bundleWith("", "x", "not a program\n"); }, kExtensionCouldNotStart,
                  "the camera extension could not start: Exec format error"},
             Case{"a program that ends at once", [&] { return bundleWith("garbage", "/bin/true"); },
                  kExtensionDidNotAnswer, "the camera extension did not answer"},
             Case{"a program that never answers",
                  [&] {
                      // The shell writes its own process id and then becomes sleep through exec,
                      // so the number in the file is that of the process left waiting. Without
                      // exec, sleep would be a child with another number.
                      return bundleWith("", "x", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 30\n");
                  },
                  kExtensionDidNotAnswer, "the camera extension did not answer"},
         }) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "bundle");
        // Half a second keeps the cases that get no answer short, and well inside the 15 seconds
        // activate allows.
        SystemExtensionActivator service({.bundleCandidates = {c.bundle()}, .startPatience = 500ms});
        RecordingDelegate delegate;
        activate(service, delegate);
        ASSERT_TRUE(delegate.failed);
        EXPECT_EQ(delegate.failed->domain, "Vantorelle");
        EXPECT_EQ(delegate.failed->code, c.code);
        EXPECT_EQ(delegate.failed->localizedDescription, c.text);
        EXPECT_EQ(delegate.failed->fullDescription(),
                  "Error Domain=Vantorelle Code=" + std::to_string(c.code) + " \"" + c.text + "\"");
    }
    // The copy that never answered does not linger.
    const long stuck = std::stol(testing::readText(pidFile));
    // The program sleeps for 30 seconds and this waits for 3, so it can end in time only by being
    // stopped.
    EXPECT_TRUE(processUntil([&] { return camera::processEnded(stuck); }, 3s));
}

// A field of the wrong type or an executable that is not a plain file name is dropped on its own,
// and the rest of the object still parses. Only text that is not a complete JSON object gives no
// result at all.
TEST(ExtensionInfo, OnlyStringsAndAPlainExecutableNameAreTaken) {
    struct Case {
        const char* json;
        bool parsed;
        // Empty stands both for a field that is absent and for one that was refused; the parser's
        // result does not tell them apart.
        std::optional<std::string> id, executable, version;
    };
    for (const auto& c : {
             Case{R"({"id": "a", "executable": "b", "version": "1"})", true, "a", "b", "1"},
             Case{R"({"id": 3, "executable": ["b"]})", true, {}, {}, {}},
             Case{R"({"executable": "../b"})", true, {}, {}, {}},
             Case{R"({"executable": "."})", true, {}, {}, {}},
             Case{R"({"executable": "/bin/sh"})", true, {}, {}, {}},
             Case{R"(["id"])", false, {}, {}, {}},
             Case{R"({"id": "a")", false, {}, {}, {}},
             Case{"", false, {}, {}, {}},
         }) {
        SCOPED_TRACE(c.json);
        const auto info = parseExtensionInfo(c.json);
        ASSERT_EQ(info.has_value(), c.parsed);
        if (!info) continue;
        EXPECT_EQ(info->id, c.id);
        EXPECT_EQ(info->executable, c.executable);
        EXPECT_EQ(info->version, c.version);
    }
}

}  // namespace
}  // namespace vantorelle
