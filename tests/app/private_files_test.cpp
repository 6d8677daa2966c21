// The modes of the files the program writes: what is the user's is for the user alone, whatever the umask and
// whatever an earlier version left; what other programs of the desktop read stays readable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QUuid>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine_log.h"
#include "camera/camera_sync_controller.h"
#include "engine/resource_locations.h"
#include "engine/speaker_encoder.h"
#include "engine/voice_converter.h"
#include "engine/voice_pool.h"
#include "platform/base/app_folder.h"
#include "platform/base/settings.h"
#include "platform/base/temporary_folder.h"
#include "platform/base/wav_file.h"
#include "platform/desktop/login_item.h"
#include "practice/listener_self_test.h"
#include "practice/practice_history.h"
#include "tests/support/https_test_server.h"
#include "tests/support/served_whisper_model.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model_writer.h"
#include "voices/voice_registry.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs the main loop until `done` holds; false after ten seconds.
bool processUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PrivateFiles : public ::testing::Test {
protected:
    PrivateFiles() { ::umask(022); }
    ~PrivateFiles() override { ::umask(umask_); }

    testing::TempDir dir_;
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", [this] {
                           fs::create_directories(dir_ / "runtime");
                           fs::permissions(dir_ / "runtime", fs::perms::owner_all);
                           return (dir_ / "runtime").string();
                       }()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    testing::HttpsTestServer server_;
    ScopedEnv trust_{"VANTORELLE_CA_FILE", server_.caFile().string()};
    ScopedEnv whisperURL_{"VANTORELLE_WHISPER_MODEL_URL", [this] {
                              testing::writeSpellingWhisperModel(dir_ / "served", "go forward");
                              return testing::serveWhisperModel(server_, dir_ / "served");
                          }()};

private:
    const mode_t umask_ = ::umask(022);
};

// Each file as the program writes it, under the umask most systems set (022): once new, and once more over a file an
// earlier version wrote 0644 (a log is appended to, the others are replaced). Fault: the voices' registry, pools and
// speaker files, the engine log, the camera's status files, the self-test's result and the Whisper model were
// written 0644, readable by every user of the computer, though the voices and the log are the user's own.
TEST_F(PrivateFiles, EveryFileInTheProgramsFoldersIsTheUsersAloneAndTheDesktopsEntriesStayReadable) {
    const fs::path app = applicationFolder();
    const fs::path voices = voicesDirectoryURL();
    const fs::path take = dir_ / "take.wav";
    writeWavFloat(take, std::vector<float>(16000, 0.1f), 16000);
    const auto selfTest = [&] {
        // The system listener is left out: only the files count here, and the Whisper listener downloads its model.
        // Off the main thread, as the program runs it.
        std::async(std::launch::async, [&] {
            runSelfTest(
                take, QStringLiteral("go forward"), app / "selftest_result.txt",
                {.apple = []() -> std::unique_ptr<SphinxSpeechGrader> { throw std::runtime_error("left out"); }});
        }).get();
        ASSERT_EQ(testing::readWholeFile(app / "selftest_result.txt").find("whisper FAILED"), std::string::npos);
    };
    const auto camera = [&] {
        CameraSyncController controller;
        controller.activate();
        ASSERT_TRUE(processUntil([&] { return fs::exists(app / "camera_status.txt"); }));
    };
    const LoginItem login("/bin/sh", LoginItem::autostartFolder());

    struct Case {
        fs::path file;
        std::function<void()> write;
        mode_t mode;
        bool rewritten = true;  // false: written once, found the next time
    };
    const std::vector<Case> cases{
        {voices / "registry.json",
         [] {
             VoiceRegistry().add({"voice-A", "Grandpa", "Built from 1 recording", "New"});
         },
         0600},
        {voices / "voice-A_pool.bin",
         [&] {
             VoicePoolWriter pool("voice-A", voices);
             pool.append({std::vector<float>(kFrameDim, 0.25f)});
             pool.finish();
         },
         0600},
        {voices / "voice-A_pool.json", [] {}, 0600},  // written with the pool
        {voices / "voice-A_speaker.bin",
         [] { SpeakerEncoder::writeEmbedding(std::vector<float>(256, 0.1f), "voice-A"); }, 0600},
        {voices / "voice-A_speaker.json", [] {}, 0600},  // written with the embedding
        {app / "engine.log", [] { EngineLog().append(QStringLiteral("loading native CPU engine")); }, 0600},
        {app / "camera_diag.txt", camera, 0600},
        {app / "camera_status.txt", [] {}, 0600},  // written by the same controller
        {app / "practice_sessions.json",
         [] {
             PracticeHistory().append({QUuid::createUuid(), 0, 80});
         },
         0600},
        {app / "selftest_result.txt", selfTest, 0600},
        // The self-test's listener downloads the model.
        {app / "models" / ".base.en.lock", [] {}, 0600, false},
        {app / "models" / "base.en" / "config.json", [] {}, 0600, false},
        {app / "models" / "base.en" / "tokenizer.json", [] {}, 0600, false},
        {app / "models" / "base.en" / "model.safetensors", [] {}, 0600, false},
        // The take being recorded, and its converted copy, in the private temporary folder.
        {privateTemporaryFolder() / "practice.wav",
         [] { WavWriter(privateTemporaryFolder() / "practice.wav", 16000, 1).finish(); }, 0600},
        {privateTemporaryFolder() / "practice_converted.wav",
         [] {
             writeWavFloat(privateTemporaryFolder() / "practice_converted.wav", std::vector<float>(160, 0.1f), 16000);
         },
         0600},
        {fs::path(Settings::filePath().toStdString()),
         [] { Settings().setValue(SettingsKey::inputDevice, "USB Microphone"); }, 0600},
        // The desktop reads it at login, as another program.
        {login.entryPath(), [&] { login.registerItem(); }, 0644},
    };
    const std::vector<std::pair<fs::path, mode_t>> folders{
        {app, 0700},
        {voices, 0700},
        {app / "models", 0700},
        {app / "models" / "base.en", 0700},
        {fs::path(Settings::filePath().toStdString()).parent_path(), 0700}};

    for (const char* round : {"new", "over an earlier version's files"}) {
        SCOPED_TRACE(round);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file.string());
            c.write();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file.string());
            EXPECT_EQ(modeOf(c.file), c.mode);
        }
        for (const auto& [folder, mode] : folders) {
            SCOPED_TRACE(folder.string());
            EXPECT_EQ(modeOf(folder), mode);
        }
        for (const Case& c : cases)
            if (c.rewritten) ::chmod(c.file.c_str(), 0644);
        ::chmod((app / "models").c_str(), 0755);
    }
}

}  // namespace
}  // namespace vantorelle
