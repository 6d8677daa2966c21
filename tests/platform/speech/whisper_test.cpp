// The Whisper recognizer against the loopback HTTPS server: a tiny generated model is served the way the published
// folder is, downloaded, installed and used.
#include "platform/speech/whisper.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>

#include "platform/base/wav_file.h"
#include "tests/support/served_whisper_model.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model_writer.h"

namespace vantorelle {
namespace {

using testing::HttpsTestServer;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;

const std::string kSentence = "Go forward ten meters.";

// The test's main thread is the application's, where HTTPS requests are refused: creations run on a thread of
// their own and the test waits for them.
std::shared_ptr<WhisperRecognizer> create(const WhisperOptions& options) {
    // The future's get rethrows whatever creation threw, so a WhisperError from the other thread
    // reaches the caller here. It also blocks until that thread is done, which is what makes
    // capturing options by reference possible.
    return std::async(std::launch::async, [&] { return WhisperRecognizer::create(options); }).get();
}

// The recognizer's error as "code: text", or "created".
std::string failureOf(const WhisperOptions& options) {
    // A recognizer that does get created is dropped at once, so a later creation cannot share it.
    // Exceptions of other types pass through and fail the test.
    try {
        create(options);
    } catch (const WhisperError& e) {
        return std::to_string(e.code()) + ": " + e.what();
    }
    return "created";
}

// The names directly inside the folder, dot files included. The error code overload makes a folder
// that does not exist yet give an empty set instead of an exception.
std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// Each test gets its own folder, server and model. Members are built in the order they are
// declared, so dir_ has to stay above models_, and server_ above trust_, which reads the server's
// CA file.
class WhisperRecognizerTest : public ::testing::Test {
protected:
    // The take is one second at a constant level, 16000 samples at 16000 Hz. Nothing is spoken in
    // it, so a transcript equal to kSentence comes from the generated model.
    WhisperRecognizerTest() {
        testing::writeSpellingWhisperModel(dir_ / "served", kSentence);
        url_ = testing::serveWhisperModel(server_, dir_ / "served");
        writeWavFloat(dir_ / "take.wav", std::vector<float>(16000, 0.1f), 16000);
    }

    WhisperOptions options() const { return {.modelsFolder = models_, .url = url_}; }

    TempDir dir_;
    // The listener's default is half the cores; beside the other tests two threads go further.
    ScopedEnv threads_{"OMP_NUM_THREADS", std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "2"};
    // Just a path here: the constructor makes no such folder, so a creation also has to cope with
    // a models folder that does not exist.
    std::filesystem::path models_ = dir_ / "Vantorelle" / "models";
    HttpsTestServer server_;
    ScopedEnv trust_{"VANTORELLE_CA_FILE", server_.caFile().string()};
    std::string url_;
};

TEST_F(WhisperRecognizerTest, DownloadsOnceInstallsAndTranscribes) {
    std::vector<WhisperDownloadProgress> progress;
    // The callback fills the vector without a lock because it is read only after create has
    // returned.
    WhisperOptions o = options();
    o.onProgress = [&](const WhisperDownloadProgress& p) { progress.push_back(p); };
    auto recognizer = create(o);

    // Each file's progress ends at its announced length, in the order the files are fetched.
    std::vector<std::string> order;
    // Reports in a row for the same file collapse into one entry: config, config, tokenizer
    // becomes config, tokenizer. A file that came back after another one would be listed twice and
    // fail the comparison.
    for (const auto& p : progress) {
        if (order.empty() || order.back() != p.file) order.push_back(p.file);
        EXPECT_LE(p.received, p.total) << p.file;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"config.json", "tokenizer.json", "model.safetensors"}));
    for (const char* name : testing::kWhisperModelFiles) {
        const auto size = static_cast<int64_t>(std::filesystem::file_size(dir_ / "served" / name));
        // Searching from the back finds the file's final report. The assertion below must stop the
        // test when there is none, since the end iterator cannot be dereferenced.
        const auto last = std::find_if(progress.rbegin(), progress.rend(), [&](auto& p) { return p.file == name; });
        ASSERT_NE(last, progress.rend()) << name;
        EXPECT_EQ(last->received, size) << name;
        EXPECT_EQ(last->total, size) << name;
        EXPECT_EQ(testing::readWholeFile(models_ / "base.en" / name), testing::readWholeFile(dir_ / "served" / name));
    }
    // The model's folder, the lock file, and nothing half-written beside them.
    EXPECT_EQ(listing(models_), (std::set<std::string>{"base.en", ".base.en.lock"}));
    EXPECT_EQ(server_.requestCount(), 3u);

    const std::vector<WhisperResult> results = recognizer->transcribe(dir_ / "take.wav");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, kSentence);

    // While it lives, a second creation shares it; after it is gone, the installed model loads again. Neither fetches.
    EXPECT_EQ(create(options()), recognizer);
    const WhisperRecognizer* first = recognizer.get();
    // This drops the last reference the test holds, because the pointer returned in the sharing
    // check above was a temporary. Without it the next creation would be handed the living
    // recognizer and load nothing.
    recognizer.reset();
    auto again = create(options());
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again.get(), first);
    EXPECT_EQ(again->transcribe(dir_ / "take.wav").at(0).text, kSentence);
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(WhisperRecognizerTest, TwoCreationsAtOnceFetchOnceAndShareTheRecognizer) {
    // With the answers held back, the first creation stays in the middle of its download until
    // release is called.
    server_.hold();
    std::mutex mutex;
    std::set<std::string> heardBySecond;
    WhisperOptions second = options();
    second.onProgress = [&](const WhisperDownloadProgress& p) {
        // The test does not assume which thread delivers the progress, so each insertion takes the
        // lock. The count at the end needs none, as both creations have finished by then.
        std::lock_guard lock(mutex);
        heardBySecond.insert(p.file);
    };
    auto a = std::async(std::launch::async, [&] { return WhisperRecognizer::create(options()); });
    // The second creation may start only once the first has sent a request, otherwise either of
    // them could become the one that downloads.
    ASSERT_TRUE(server_.waitForRequests(1));
    auto b = std::async(std::launch::async, [&] { return WhisperRecognizer::create(second); });
    // Gives the second creation time to reach its wait. If it came after the release it could find
    // the model installed and hear no progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.release();
    const auto first = a.get();
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(server_.requestCount(), 3u);
    // The one that waited heard the download's progress too.
    EXPECT_EQ(heardBySecond.count("model.safetensors"), 1u);
}

TEST_F(WhisperRecognizerTest, AFailedDownloadLeavesNothingAndTheNextOneSucceeds) {
    const std::string model = testing::readWholeFile(dir_ / "served" / "model.safetensors");
    const std::string prefix = "/whisper/base.en/";
    // A second server whose CA file is not the one named in VANTORELLE_CA_FILE, so its certificate
    // is refused.
    HttpsTestServer untrusted;
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        WhisperError::Code code;
        // A part of the expected text, looked up with find, not the whole of it.
        std::string message;
        // Long enough that the idle limit decides nothing except in the stalled case, which sets
        // it to one second.
        std::chrono::seconds idle{30};
        // Empty keeps the fixture's address.
        std::string url{};
    };
    const std::vector<Case> cases = {
        {"404", [&] { server_.route("GET", prefix + "model.safetensors", ScriptedReply{.status = 404}); },
         WhisperError::downloadFailed, "model.safetensors: the server answered 404"},
        {"500", [&] { server_.route("GET", prefix + "config.json", ScriptedReply{.status = 500}); },
         WhisperError::downloadFailed, "config.json: the server answered 500"},
        {"cut halfway, short of the announced length",
         [&] {
             // The full length is announced and half the bytes follow, so this fails as a
             // download. The next case sends 5000 bytes as a complete answer: the transfer
             // succeeds and the model is refused when it is read, hence badModel.
             server_.route("GET", prefix + "model.safetensors",
                           ScriptedReply{.body = model, .cutAfter = model.size() / 2});
         },
         WhisperError::downloadFailed, "model.safetensors could not be downloaded from " + url_ + "/model.safetensors"},
        {"a whole answer that is not the whole file",
         [&] { server_.route("GET", prefix + "model.safetensors", ScriptedReply{.body = model.substr(0, 5000)}); },
         WhisperError::badModel, "cannot be used: model.safetensors: "},
        {"redirect to http",
         [&] {
             // The expected message is about the address not being https, so the redirect has to
             // be refused for its scheme and not for a failed connection.
             server_.route(
                 "GET", prefix + "tokenizer.json",
                 ScriptedReply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/tokenizer.json"}}});
         },
         WhisperError::downloadFailed, "a redirect led to an address that is not https"},
        {"untrusted certificate", [] {}, WhisperError::downloadFailed, "config.json could not be downloaded",
         std::chrono::seconds(30), untrusted.url("/whisper/base.en")},
        {"stalled", [&] { server_.hold(); }, WhisperError::downloadFailed, "nothing was sent or received for 1 s",
         std::chrono::seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        WhisperOptions o = options();
        o.idleLimit = c.idle;
        if (!c.url.empty()) o.url = c.url;
        const std::string failure = failureOf(o);
        // The codes have one digit, so three characters hold the code, the colon and the space, as
        // in "1: ". A creation that succeeded would give "cre" here.
        EXPECT_EQ(failure.substr(0, 3), std::to_string(c.code) + ": ") << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        // The lock file stays after a failure. A model folder or a partial download would show up
        // as a further name.
        EXPECT_EQ(listing(models_), std::set<std::string>{".base.en.lock"});
        // Undoes the hold of the stalled case. Serving the model again then replaces the broken
        // route, so that each case starts with one fault and not with those before it.
        server_.release();
        testing::serveWhisperModel(server_, dir_ / "served");
    }
    // Served whole again, the next creation fetches and installs it.
    const auto recognizer = create(options());
    EXPECT_EQ(recognizer->transcribe(dir_ / "take.wav").at(0).text, kSentence);
    EXPECT_EQ(listing(models_), (std::set<std::string>{"base.en", ".base.en.lock"}));
}

TEST_F(WhisperRecognizerTest, AnotherProgramsLockHoldsTheDownloadBack) {
    // Opening the lock file with O_CREAT creates the file but not its folders, so they have to
    // exist first.
    std::filesystem::create_directories(models_);
    // Half a download that a stopped program left behind.
    std::filesystem::create_directories(models_ / ".base.en.download-abc123");
    testing::writeFile(models_ / ".base.en.download-abc123" / "config.json", std::vector<uint8_t>{'{'});
    // An flock belongs to the open file description. The recognizer's own open of the same path
    // therefore conflicts with this one even within one process, just as another program's would.
    const int fd = ::open((models_ / ".base.en.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    WhisperOptions o = options();
    o.lockWait = std::chrono::milliseconds(300);
    const std::string failure = failureOf(o);
    EXPECT_EQ(failure.substr(0, 3), "4: ") << failure;
    // No request at all means the lock is taken before anything is asked of the server.
    EXPECT_EQ(server_.requestCount(), 0u);

    // Released within the wait, the creation goes on, clears what was left, and installs.
    o.lockWait = std::chrono::seconds(30);
    auto pending = std::async(std::launch::async, [&] { return WhisperRecognizer::create(o); });
    // The creation is still waiting after 200 ms, far below its 30 s limit. Closing the descriptor
    // then releases the lock without an explicit unlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_.requestCount(), 0u);
    ::close(fd);
    EXPECT_NE(pending.get(), nullptr);
    EXPECT_EQ(listing(models_), (std::set<std::string>{"base.en", ".base.en.lock"}));
}

TEST_F(WhisperRecognizerTest, UsesAModelPutInPlaceByHandAndTheConfiguredAddress) {
    // This model spells another text than the served one, so the transcript tells which of the two
    // was loaded.
    testing::writeSpellingWhisperModel(models_ / "base.en", "by hand");
    // The recognizer is a temporary that is gone after this statement. The creation further down
    // must therefore read the folder again and meet the missing file.
    EXPECT_EQ(create(options())->transcribe(dir_ / "take.wav").at(0).text, "by hand");
    EXPECT_EQ(server_.requestCount(), 0u);

    // A broken model in place is reported, never replaced.
    std::filesystem::remove(models_ / "base.en" / "tokenizer.json");
    const std::string failure = failureOf(options());
    EXPECT_EQ(failure.substr(0, 3), "2: ") << failure;
    EXPECT_NE(failure.find("tokenizer.json"), std::string::npos) << failure;

    {
        ScopedEnv address("VANTORELLE_WHISPER_MODEL_URL", "https://example.invalid/models");
        EXPECT_EQ(whisperModelURL(), "https://example.invalid/models");
    }
    {
        ScopedEnv address("VANTORELLE_WHISPER_MODEL_URL", std::nullopt);
        EXPECT_EQ(whisperModelURL(), "https://huggingface.co/openai/whisper-base.en/resolve/main");
    }
    // Names that would mean the models folder itself, its parent, a nested folder or a dot name
    // like those of the lock and download entries. They are refused with the same code as a bad
    // model.
    for (const char* name : {"", "..", "a/b", ".hidden"}) {
        WhisperOptions o = options();
        o.modelName = name;
        EXPECT_EQ(failureOf(o).substr(0, 3), "2: ") << name;
    }
}

TEST_F(WhisperRecognizerTest, TranscribesEveryWindowAndRefusesWhatIsNotAudio) {
    const auto recognizer = create(options());
    // At 16000 Hz a window of 30 s is 480000 samples. The one sample beyond it needs a second
    // window, hence two results.
    writeWavFloat(dir_ / "long.wav", std::vector<float>(480001, 0.1f), 16000);
    // A valid file without samples gives an empty list, whereas a file that is no WAV, or is not
    // there, throws.
    writeWavFloat(dir_ / "empty.wav", {}, 16000);
    testing::writeFile(dir_ / "text.wav", std::vector<uint8_t>{'h', 'i'});
    EXPECT_EQ(recognizer->transcribe(dir_ / "long.wav").size(), 2u);
    EXPECT_TRUE(recognizer->transcribe(dir_ / "empty.wav").empty());
    for (const char* name : {"text.wav", "missing.wav"}) {
        try {
            recognizer->transcribe(dir_ / name);
            ADD_FAILURE() << name;
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.code(), WhisperError::unreadableAudio) << name;
        }
    }
}

}  // namespace
}  // namespace vantorelle
