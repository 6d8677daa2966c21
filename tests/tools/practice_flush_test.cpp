// Runs `vantorelle-practice flush` as a user would, against the loopback HTTPS server.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "practice/practice_uploader.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

// POSIX leaves the declaration of environ to the program. runTool hands it to posix_spawn, which
// is how the variables set through ScopedEnv reach the tool.
extern char** environ;

namespace vantorelle {
namespace {

using nlohmann::json;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;

struct ToolRun {
    // Stays -1 when the pipe or the spawn fails, so a tool that did not start cannot be taken for
    // one that exited with 0.
    int status = -1;
    std::string out;
};

// The tool with these arguments, in this process's environment; its standard output.
ToolRun runTool(std::vector<std::string> args) {
    // The executable's path goes in front as argv[0], which is also the file posix_spawn opens.
    // The pointers in argv point into args, so args must not change between filling argv and the
    // spawn.
    args.insert(args.begin(), VANTORELLE_PRACTICE_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end before reading; otherwise read would never
    // report end of file and the loop would hang.
    close(pipeEnds[1]);
    ToolRun run;
    char buffer[4096];
    // Output is drained before waitpid, so a tool that prints more than the pipe holds cannot
    // block while this process waits for it to end.
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
    close(pipeEnds[0]);
    if (spawned == 0 && waitpid(pid, &run.status, 0) == pid && WIFEXITED(run.status))
        run.status = WEXITSTATUS(run.status);
    return run;
}

TEST(PracticeTool, FlushUploadsTheQueueAndSaysWhatIsLeft) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    HttpsTestServer server;
    ScopedEnv trust("VANTORELLE_CA_FILE", server.caFile().string());
    ScopedEnv base("VANTORELLE_UPLOAD_BASE_URL", server.url("/Prod/"));
    // Sets how the server answers a request for an upload slot. Calling it again changes the
    // answer for later runs, and the slot points back at the PUT route of the same server.
    const auto answerSlots = [&](int status) {
        server.route(
            "POST", "/Prod/",
            ScriptedReply{
                .status = status,
                .body = json{{"upload_id", "u"}, {"upload_url", server.url("/upload")}, {"content_type", "audio/x-wav"}}
                            .dump()});
    };
    server.route("PUT", "/upload", ScriptedReply{});
    // Takes are queued from this process, under the same XDG_DATA_HOME that the tool inherits, so
    // both work on one queue. The file is written anew for each take.
    const auto enqueue = [&](const char* prompt) {
        std::ofstream(dir / "take.wav", std::ios::binary) << "RIFF....WAVE";
        PracticeUploader::enqueue(dir / "take.wav",
                                  {.prompt = prompt, .score = 50, .recordedAt = QDateTime::currentDateTimeUtc()});
    };
    // The audio itself arrives by PUT and is recorded too, so filtering keeps the indexes below a
    // count of slot requests.
    const auto posts = [&] {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    };

    // The server refuses: both takes stay, and the tool says so.
    enqueue("first");
    enqueue("second");
    answerSlots(500);
    EXPECT_EQ(runTool({"flush"}).out, "left: 2\n");
    // One request for two queued takes: the flush stops at the first refusal.
    ASSERT_EQ(posts().size(), 1u);

    answerSlots(200);
    const ToolRun anonymous = runTool({"flush"});
    EXPECT_EQ(anonymous.status, 0);
    EXPECT_EQ(anonymous.out, "left: 0\n");
    // One refused request plus two accepted ones; index 1 is therefore the first request of this
    // run.
    ASSERT_EQ(posts().size(), 3u);
    const std::string deviceID = json::parse(posts()[1].body).at("device_id");
    EXPECT_EQ(posts()[1].header("authorization"), std::nullopt);

    // Another run of the program: the same anonymous identity, kept in the settings file.
    enqueue("third");
    EXPECT_EQ(runTool({"flush"}).out, "left: 0\n");
    EXPECT_EQ(json::parse(posts().at(3).body).at("device_id"), deviceID);

    enqueue("fourth");
    EXPECT_EQ(runTool({"flush", "--token", "abc.def"}).out, "left: 0\n");
    EXPECT_EQ(posts().at(4).header("authorization"), "Bearer abc.def");
    // A signed-in request carries the token in its header and leaves the anonymous identity out of
    // its body.
    EXPECT_FALSE(json::parse(posts().at(4).body).contains("device_id"));

    EXPECT_EQ(runTool({"flush", "--token"}).status, 2);
    EXPECT_EQ(runTool({"flush", "--other"}).status, 2);
    // The two wrong command lines sent nothing: 1 + 2 + 1 + 1 requests came from the earlier runs.
    EXPECT_EQ(posts().size(), 5u);
}

}  // namespace
}  // namespace vantorelle
