// The contribution queue and the upload client against a real HTTPS server on loopback: what goes over the wire,
// which files stay, and that a flush never stalls the main thread.
#include "practice/practice_uploader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/settings.h"
#include "practice/upload_service.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::RefusingPort;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;

const QDateTime kRecordedAt(QDate(2024, 5, 1), QTime(9, 30, 0, 250), QTimeZone::utc());  // 1714555800.25

// A 16 kHz mono 16-bit WAV file holding a tone, different for each seed.
std::string wavBytes(int samples, int seed) {
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    put(36 + 2 * samples, 4);
    out += "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
    out += "data";
    put(2 * samples, 4);
    for (int i = 0; i < samples; ++i) put(static_cast<std::uint16_t>(((i * (seed + 3)) % 200 - 100) * 90), 2);
    return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Spins the main loop until `done` or the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QTimer wake;  // the loop sleeps between events; this wakes it to look at `done` again
    wake.start(5);
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit.count()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// One flush, awaited the way the application awaits it: on the main loop, which keeps turning.
void flushAndWait() {
    auto done = std::make_shared<bool>(false);
    PracticeUploader::shared().flush([done] { *done = true; });
    ASSERT_TRUE(spinUntil([&] { return *done; })) << "the flush did not end";
    EXPECT_FALSE(PracticeUploader::shared().flushing());
}

std::vector<RecordedRequest> requestsOf(const HttpsTestServer& server, const std::string& method) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests())
        if (r.method == method) out.push_back(r);
    return out;
}

void setTokenProvider(std::optional<QString> token) {
    UploadService::setTokenProvider([token](UploadService::TokenCompletion done) { done(token); });
}

// A data folder, a settings file and an upload server of one test's own, the server answering as the real API does:
// slot n names the address /upload?n=N with the content type "audio/x-wav".
struct Scene {
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    HttpsTestServer server;
    ScopedEnv trust{"VANTORELLE_CA_FILE", server.caFile().string()};
    ScopedEnv base{"VANTORELLE_UPLOAD_BASE_URL", server.url("/Prod/")};
    std::atomic<int> slotCount{0};

    Scene() { repair(); }
    ~Scene() {
        UploadService::setTokenProvider({});
        UploadService::setLimits(defaultLimits());
        server.release();
    }

    static HttpLimits defaultLimits() {
        return HttpLimits{.maxBodyBytes = UploadService::kMaxAnswerBytes};  // 60 s connect and idle
    }

    // The state every test starts from, and that a retry after a failure returns to.
    void repair() {
        setenv("VANTORELLE_CA_FILE", server.caFile().string().c_str(), 1);
        setenv("VANTORELLE_UPLOAD_BASE_URL", server.url("/Prod/").c_str(), 1);
        UploadService::setTokenProvider({});
        UploadService::setLimits(defaultLimits());
        Settings().setValue(SettingsKey::contributeRecordings, true);
        server.route("POST", "/Prod/", [this](const RecordedRequest&) {
            const int n = ++slotCount;
            return ScriptedReply{.body = json{
                                     {"upload_id", "u" + std::to_string(n)},
                                     {"upload_url", server.url("/upload?n=" + std::to_string(n))},
                                     {"content_type", "audio/x-wav"},
                                     {"expires_in",
                                      900}}.dump()};
        });
        server.route("PUT", "/upload", ScriptedReply{.status = 200, .body = ""});
        server.release();
    }

    fs::path queue() const { return PracticeUploader::queueDirectory(); }

    // Enqueues a take of real WAV bytes; gives the bytes.
    std::string enqueue(const std::string& prompt, std::optional<int> score, int seed) {
        const fs::path take = dir / ("take" + std::to_string(seed) + ".wav");
        std::string bytes = wavBytes(8000 + seed, seed);
        writeFile(take, bytes);
        PracticeUploader::enqueue(
            take, {.prompt = QString::fromStdString(prompt), .score = score, .recordedAt = kRecordedAt});
        return bytes;
    }

    std::set<std::string> queued() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(queue())) names.insert(entry.path().filename().string());
        return names;
    }
};

// Names of the files deleted in a folder, in the order they went.
class DeletionWatch {
public:
    explicit DeletionWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
        inotify_add_watch(fd_, folder.c_str(), IN_DELETE);
    }
    ~DeletionWatch() { close(fd_); }
    std::vector<std::string> deleted() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len) names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        return names;
    }

private:
    int fd_;
};

TEST(PracticeUploader, EnqueueWritesTheRecordingAndItsMetadata) {
    Scene scene;
    const std::string bytes = scene.enqueue("The birch canoe slid.", std::nullopt, 1);
    scene.enqueue("Glue the sheet.", 87, 2);  // the same second: a name of its own

    const auto names = scene.queued();
    ASSERT_EQ(names.size(), 4u);
    std::set<std::string> bases;
    for (const auto& name : names) {
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(take-1714555800-[0-9A-F]{6}\.(wav|json))"))) << name;
        bases.insert(name.substr(0, name.size() - fs::path(name).extension().string().size()));
    }
    ASSERT_EQ(bases.size(), 2u);
    std::map<std::string, json> metas;
    for (const auto& base : bases) {
        const json meta = json::parse(readFile(scene.queue() / (base + ".json")));
        metas[meta.at("prompt")] = meta;
        if (meta.at("prompt") == "The birch canoe slid.") {
            EXPECT_EQ(readFile(scene.queue() / (base + ".wav")), bytes);
        }
    }
    EXPECT_EQ(metas["The birch canoe slid."],
              (json{{"prompt", "The birch canoe slid."}, {"recordedAt", "2024-05-01T09:30:00Z"}}));
    EXPECT_EQ(metas["Glue the sheet."],
              (json{{"prompt", "Glue the sheet."}, {"score", 87}, {"recordedAt", "2024-05-01T09:30:00Z"}}));
    EXPECT_TRUE(fs::exists(scene.dir / "take1.wav")) << "the caller's recording stays where it is";

    // A recording that cannot be copied leaves nothing behind.
    PracticeUploader::enqueue(scene.dir / "missing.wav", {.prompt = "x", .recordedAt = kRecordedAt});
    EXPECT_EQ(scene.queued().size(), 4u);
}

TEST(PracticeUploader, MetadataReadsOnlyItsOwnForm) {
    struct Case {
        const char* text;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z","score":87})", true},
        {R"({"recordedAt":"2024-05-01T09:30:00Z","prompt":"a","score":null,"extra":[1]})", true},
        {R"({"prompt":"a","recordedAt":"2024-02-29T23:59:59Z"})", true},
        {R"({"prompt":"a","recordedAt":"2023-02-29T09:30:00Z"})", false},  // no such day
        {R"({"prompt":"a","recordedAt":"2024-05-01T24:00:00Z"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:60Z"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00.250Z"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00+00:00"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01 09:30:00Z"})", false},
        {R"({"prompt":"a","recordedAt":"-024-05-01T09:30:00Z"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00z"})", false},
        {R"({"prompt":"a","recordedAt":736248600})", false},
        {R"({"recordedAt":"2024-05-01T09:30:00Z"})", false},
        {R"({"prompt":7,"recordedAt":"2024-05-01T09:30:00Z"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z","score":"87"})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z","score":87.5})", false},
        {R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z","score":4294967296})", false},
        {R"(["prompt","a"])", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto meta = PracticeTakeMeta::decode(c.text);
        ASSERT_EQ(meta.has_value(), c.decodes);
    }
    const auto meta = PracticeTakeMeta::decode(cases[0].text);
    EXPECT_EQ(meta->score, 87);
    EXPECT_EQ(meta->recordedAt, QDateTime(QDate(2024, 5, 1), QTime(9, 30), QTimeZone::utc()));
    EXPECT_EQ(PracticeTakeMeta::decode(cases[1].text)->score, std::nullopt);
}

// Two takes, one flush signed out and one signed in: exactly the API's requests, and the files gone.
TEST(PracticeUploader, UploadsEachTakeWithItsSlotRequestAndPut) {
    Scene scene;
    std::map<std::string, std::string> recordings;
    recordings["The birch canoe slid."] = scene.enqueue("The birch canoe slid.", 87, 1);
    recordings["Glue the sheet."] = scene.enqueue("Glue the sheet.", std::nullopt, 2);
    DeletionWatch watch(scene.queue());

    flushAndWait();
    EXPECT_TRUE(scene.queued().empty());
    const auto posts = requestsOf(scene.server, "POST");
    const auto puts = requestsOf(scene.server, "PUT");
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_EQ(puts.size(), 2u);

    const QString deviceID = Settings().value("uploadDeviceID").toString();
    EXPECT_TRUE(std::regex_match(deviceID.toStdString(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json body = json::parse(posts[i].body);
        const std::string prompt = body.at("prompt");
        json expected{{"route", "create_practice_upload"},
                      {"prompt", prompt},
                      {"recorded_at", "2024-05-01T09:30:00Z"},
                      {"device_id", deviceID.toStdString()}};
        if (prompt == "The birch canoe slid.") expected["score"] = 87;
        EXPECT_EQ(body, expected);
        EXPECT_EQ(posts[i].path, "/Prod/");
        EXPECT_EQ(posts[i].header("content-type"), "application/json");
        EXPECT_EQ(posts[i].header("authorization"), std::nullopt);

        // The PUT goes to the address of this take's slot, with its content type and the recording's exact bytes.
        EXPECT_EQ(puts[i].param("n"), std::to_string(i + 1));
        EXPECT_EQ(puts[i].header("content-type"), "audio/x-wav");
        EXPECT_EQ(puts[i].header("authorization"), std::nullopt);
        EXPECT_TRUE(puts[i].body == recordings[prompt]);
    }

    // Each take's recording went before its metadata.
    const auto deleted = watch.deleted();
    ASSERT_EQ(deleted.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
        EXPECT_EQ(fs::path(deleted[i]).extension(), ".wav");
        EXPECT_EQ(deleted[i + 1], fs::path(deleted[i]).replace_extension(".json").string());
    }

    // Signed in: the token, and no device identifier.
    setTokenProvider(QString("token-1"));
    scene.enqueue("A large size in stockings.", 40, 3);
    flushAndWait();
    const RecordedRequest signedIn = requestsOf(scene.server, "POST").at(2);
    EXPECT_EQ(signedIn.header("authorization"), "Bearer token-1");
    EXPECT_FALSE(json::parse(signedIn.body).contains("device_id"));
    EXPECT_EQ(requestsOf(scene.server, "PUT").at(2).header("authorization"), std::nullopt);

    // Signed out again: the same identifier as before.
    setTokenProvider(std::nullopt);
    scene.enqueue("Hoist the load.", 60, 4);
    flushAndWait();
    EXPECT_EQ(json::parse(requestsOf(scene.server, "POST").at(3).body).at("device_id"), deviceID.toStdString());
    EXPECT_TRUE(scene.queued().empty());
}

TEST(PracticeUploader, SkipsWhatItCannotUseAndLeavesItAlone) {
    Scene scene;
    fs::remove_all(scene.dir / "data");
    flushAndWait();  // a missing queue folder is made, and the flush ends
    EXPECT_TRUE(fs::is_directory(scene.queue()));

    const fs::path q = scene.queue();
    const std::string good = R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z"})";
    writeFile(q / "take-1-AAAAAA.json", good);  // no recording
    writeFile(q / "take-2-BBBBBB.json", "{\"prompt\":");
    writeFile(q / "take-2-BBBBBB.wav", wavBytes(100, 1));
    writeFile(q / "take-3-CCCCCC.json", R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00.000Z"})");
    writeFile(q / "take-3-CCCCCC.wav", wavBytes(100, 1));
    writeFile(q / "take-4-DDDDDD.wav", wavBytes(100, 1));  // no metadata
    writeFile(q / "take-5-EEEEEE.JSON", good);             // not "json"
    writeFile(q / "take-5-EEEEEE.wav", wavBytes(100, 1));
    fs::create_directory(q / "take-6-FFFFFF.json");
    writeFile(scene.dir / "elsewhere.json", good);
    writeFile(scene.dir / "elsewhere.wav", wavBytes(100, 1));
    fs::create_symlink(scene.dir / "elsewhere.json", q / "take-7-GGGGGG.json");
    fs::create_symlink(scene.dir / "elsewhere.wav", q / "take-7-GGGGGG.wav");
    writeFile(q / "take-8-HHHHHH.json", good);
    ASSERT_EQ(mkfifo((q / "take-8-HHHHHH.wav").c_str(), 0600), 0);  // reading it would wait for ever
    const auto before = scene.queued();
    scene.enqueue("The one good take.", 90, 1);

    flushAndWait();
    EXPECT_EQ(scene.queued(), before);
    ASSERT_EQ(requestsOf(scene.server, "POST").size(), 1u);
    EXPECT_EQ(json::parse(requestsOf(scene.server, "POST")[0].body).at("prompt"), "The one good take.");
    EXPECT_TRUE(fs::exists(scene.dir / "elsewhere.json") && fs::exists(scene.dir / "elsewhere.wav"));
}

// Fault: the model queued a take when "contributeRecordings" held a text or a number, and the flush read the same
// value as no, so the take was never sent. Both read it through one function now.
TEST(PracticeUploader, ConsentStoredAsATextOrANumberSendsWhatItQueued) {
    for (const QVariant& stored : {QVariant(QStringLiteral("false")), QVariant(0)}) {
        SCOPED_TRACE(stored.toString().toStdString());
        Scene scene;
        Settings().setValue(SettingsKey::contributeRecordings, stored);
        scene.enqueue("first", 10, 1);
        flushAndWait();
        EXPECT_TRUE(scene.queued().empty());
        EXPECT_EQ(requestsOf(scene.server, "PUT").size(), 1u);
    }
}

// Swaps two names in one folder, over and over, until it goes: one of them a FIFO, so that a name looked at as a
// regular file may be a FIFO when it is opened a moment later.
class Swapper {
public:
    Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    // Lets a reader blocked in opening either name go: a writer's open completes its open.
    void rescue() const {
        for (const fs::path& p : {a_, b_})
            if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }

private:
    fs::path a_, b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Fault: the queue looked at a take's name and then opened the name, so a FIFO put in its place between the two
// blocked the caller (the main thread at enqueue, the queue's thread at flush, and with it the program's exit) for
// ever. What is opened is what is checked, and a FIFO is never waited on.
TEST(PracticeUploader, AFifoSwappedInAfterTheCheckNeverBlocks) {
    using namespace std::chrono_literals;
    Scene scene;
    RefusingPort refusing;  // flushes fail at once after reading the take: it stays for the next round
    setenv("VANTORELLE_UPLOAD_BASE_URL", refusing.url("/Prod/").c_str(), 1);
    const fs::path take = scene.dir / "take.wav";
    writeFile(take, wavBytes(100, 1));
    ASSERT_EQ(mkfifo((scene.dir / "partner").c_str(), 0600), 0);
    {
        Swapper swapper(take, scene.dir / "partner");
        std::atomic<bool> done{false};
        std::thread enqueuing([&] {
            for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;)
                PracticeUploader::enqueue(take, {.prompt = "p", .score = 1, .recordedAt = kRecordedAt});
            done = true;
        });
        const bool ended = spinUntil([&] { return done.load(); }, 10s);
        while (!done) swapper.rescue();
        enqueuing.join();
        EXPECT_TRUE(ended) << "an enqueue blocked on a FIFO";
    }
    for (const auto& entry : fs::directory_iterator(scene.queue())) {
        fs::remove(entry.path());
    }
    const fs::path q = scene.queue();
    writeFile(q / "take-1-AAAAAA.json", R"({"prompt":"a","recordedAt":"2024-05-01T09:30:00Z"})");
    writeFile(q / "take-1-AAAAAA.wav", wavBytes(100, 1));
    ASSERT_EQ(mkfifo((q / "partner").c_str(), 0600), 0);
    Swapper swapper(q / "take-1-AAAAAA.wav", q / "partner");
    for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        PracticeUploader::shared().flush([finished] { *finished = true; });
        if (!spinUntil([&] { return finished->load(); }, 10s)) {
            while (!*finished) {
                swapper.rescue();
                QCoreApplication::processEvents();
            }
            FAIL() << "a flush blocked on a FIFO";
        }
    }
}

// Every way a flush can fail: both takes stay, the flush ends with its mark cleared, and the next flush, once the
// cause is gone, uploads them.
TEST(PracticeUploader, AFailedFlushKeepsTheTakesForTheNext) {
    struct Row {
        const char* what;
        std::function<void(Scene&)> arrange;
        size_t posts;  // slot requests that reached the server
        size_t puts;
        bool uploaded = false;
    };
    const auto slotAnswer = [](int status, json body) {
        return [status, body](Scene& s) {
            s.server.route("POST", "/Prod/", ScriptedReply{.status = status, .body = body.dump()});
        };
    };
    const auto slotWith = [](const std::string& key, json value) {
        return [key, value](Scene& s) {
            json body{{"upload_id", "u"}, {"upload_url", s.server.url("/upload")}, {"content_type", "audio/x-wav"}};
            body[key] = value;
            if (value.is_null()) body.erase(key);
            s.server.route("POST", "/Prod/", ScriptedReply{.body = body.dump()});
        };
    };
    const auto put = [](int status) {
        return [status](Scene& s) { s.server.route("PUT", "/upload", ScriptedReply{.status = status}); };
    };
    RefusingPort refusing;
    const Row rows[] = {
        {"slot 201", slotAnswer(201, {{"upload_id", "u"}, {"upload_url", "https://x/"}, {"content_type", "a"}}), 1, 0},
        {"slot 500", slotAnswer(500, {{"message", "Internal server error"}}), 1, 0},
        {"slot without content_type", slotWith("content_type", nullptr), 1, 0},
        {"upload_url that is no URL", slotWith("upload_url", "not a url"), 1, 0},
        {"file: upload_url", [&](Scene& s) { slotWith("upload_url", "file://" + (s.dir / "victim.wav").string())(s); },
         1, 0},
        {"http: upload_url",
         [&](Scene& s) {
             slotWith("upload_url", "http://127.0.0.1:" + std::to_string(s.server.port()) + "/upload")(s);
         },
         1, 0},
        {"upload_id of the wrong type", slotWith("upload_id", 7), 1, 0},
        {"slot answer not JSON", [](Scene& s) { s.server.route("POST", "/Prod/", ScriptedReply{.body = "<html>"}); }, 1,
         0},
        {"slot answer over the cap", slotWith("padding", std::string(UploadService::kMaxAnswerBytes, 'p')), 1, 0},
        {"content type holding CR LF", slotWith("content_type", "audio/x-wav\r\nX-Evil: 1"), 1, 0},
        {"PUT 500", put(500), 1, 1},
        {"PUT 201", put(201), 2, 2, true},
        {"refused connection", [&](Scene&) { setenv("VANTORELLE_UPLOAD_BASE_URL", refusing.url("/Prod/").c_str(), 1); },
         0, 0},
        {"untrusted certificate", [](Scene&) { unsetenv("VANTORELLE_CA_FILE"); }, 0, 0},
        {"stall past the idle limit",
         [](Scene& s) {
             s.server.hold();
             UploadService::setLimits(
                 {.idle = std::chrono::seconds(1), .maxBodyBytes = UploadService::kMaxAnswerBytes});
         },
         1, 0},
        {"token holding CR LF", [](Scene&) { setTokenProvider(QString("t\r\nX-Evil: 1")); }, 0, 0},
        {"token provider throws",
         [](Scene&) { UploadService::setTokenProvider([](auto) { throw std::runtime_error("keyring"); }); }, 0, 0},
        {"token provider drops its completion", [](Scene&) { UploadService::setTokenProvider([](auto) {}); }, 0, 0},
        {"no upload address", [](Scene&) { setenv("VANTORELLE_UPLOAD_BASE_URL", "", 1); }, 0, 0},
        {"http upload address",
         [](Scene& s) {
             setenv("VANTORELLE_UPLOAD_BASE_URL",
                    ("http://127.0.0.1:" + std::to_string(s.server.port()) + "/Prod/").c_str(), 1);
         },
         0, 0},
        {"consent withdrawn", [](Scene&) { Settings().setValue(SettingsKey::contributeRecordings, false); }, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scene scene;
        scene.enqueue("first", 10, 1);
        scene.enqueue("second", 20, 2);
        const auto queued = scene.queued();
        row.arrange(scene);

        flushAndWait();
        EXPECT_EQ(requestsOf(scene.server, "POST").size(), row.posts);
        EXPECT_EQ(requestsOf(scene.server, "PUT").size(), row.puts);
        EXPECT_FALSE(fs::exists(scene.dir / "victim.wav"));
        for (const auto& r : scene.server.requests()) EXPECT_EQ(r.header("x-evil"), std::nullopt);
        if (row.uploaded) {
            EXPECT_TRUE(scene.queued().empty());
            continue;
        }
        EXPECT_EQ(scene.queued(), queued);

        scene.repair();
        const size_t postsBefore = requestsOf(scene.server, "POST").size();
        flushAndWait();
        EXPECT_TRUE(scene.queued().empty()) << "the next flush uploads what the failed one left";
        EXPECT_EQ(requestsOf(scene.server, "POST").size(), postsBefore + 2);
    }
}

TEST(PracticeUploader, AFlushWhileAnotherWaitsReturnsAtOnce) {
    Scene scene;
    scene.enqueue("first", 10, 1);
    scene.enqueue("second", 20, 2);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);

    scene.server.hold();
    bool firstDone = false;
    PracticeUploader::shared().flush([&] { firstDone = true; });
    ASSERT_TRUE(spinUntil([&] { return scene.server.requestCount() == 1; }));
    EXPECT_TRUE(PracticeUploader::shared().flushing());

    bool secondDone = false;
    PracticeUploader::shared().flush([&] { secondDone = true; });
    EXPECT_TRUE(secondDone) << "a flush that finds one running ends before it returns";

    const int ticksBefore = ticks;
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_GT(ticks, ticksBefore) << "the main loop keeps turning while the upload waits";
    EXPECT_EQ(scene.server.requestCount(), 1u) << "the second flush sent nothing";
    EXPECT_FALSE(firstDone);

    scene.server.release();
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    EXPECT_FALSE(PracticeUploader::shared().flushing());
    EXPECT_TRUE(scene.queued().empty());
    EXPECT_EQ(requestsOf(scene.server, "POST").size(), 2u);
}

// Fault: a take queued while a flush was under way, after it had listed the queue, had its own flush turned away and
// waited for the next take or launch.
TEST(PracticeUploader, ATakeQueuedDuringAFlushGoesOutBeforeItEnds) {
    Scene scene;
    scene.enqueue("first", 10, 1);
    scene.server.hold();
    bool done = false;
    PracticeUploader::shared().flush([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return scene.server.requestCount() == 1; }));
    scene.enqueue("second", 20, 2);
    PracticeUploader::shared().flush();
    scene.server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(scene.queued().empty());
    EXPECT_EQ(requestsOf(scene.server, "POST").size(), 2u);
}

// The errors the two calls end with, as their callers see them.
TEST(UploadService, FailuresCarryTheirKind) {
    Scene scene;
    // Off the main thread, as the uploader runs them; the main loop answers the token question meanwhile.
    const auto offMain = [](std::function<void()> job) {
        std::exception_ptr error;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            finished = true;
        });
        spinUntil([&] { return finished.load(); });
        worker.join();
        if (error) std::rethrow_exception(error);
    };
    const auto statusOf = [&](std::function<void()> job) {
        try {
            offMain(job);
        } catch (const UploadService::UploadError& e) {
            return e.status();
        }
        return 0;
    };
    const auto slot = [] { UploadService::call("create_practice_upload", json{{"route", "other"}, {"prompt", "a"}}); };

    UploadService::Slot got;
    offMain([&] { got = UploadService::call("create_practice_upload", json{{"route", "other"}, {"prompt", "a"}}); });
    EXPECT_EQ(got.uploadID, "u1");
    EXPECT_EQ(got.contentType, "audio/x-wav");
    EXPECT_EQ(json::parse(scene.server.requests().at(0).body).at("route"), "create_practice_upload");

    scene.server.route("POST", "/Prod/", ScriptedReply{.status = 201, .body = "{}"});
    EXPECT_EQ(statusOf(slot), 201);
    scene.server.route("POST", "/Prod/", ScriptedReply{.body = R"({"upload_id":"u","upload_url":"file:///x"})"});
    EXPECT_THROW(offMain(slot), UploadService::DecodingError);
    for (int status : {300, 404, 500}) {
        scene.server.route("PUT", "/upload", ScriptedReply{.status = status});
        EXPECT_EQ(statusOf([&] { UploadService::put("wav", got); }), status);
    }
    for (int status : {201, 299}) {
        scene.server.route("PUT", "/upload", ScriptedReply{.status = status});
        EXPECT_EQ(statusOf([&] { UploadService::put("wav", got); }), 0);
    }
}

}  // namespace
}  // namespace vantorelle
