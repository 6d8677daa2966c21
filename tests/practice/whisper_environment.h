#pragma once

// What the Whisper listener's tests run in: a private application folder, and a generated model that spells a
// chosen sentence whatever it hears, served over loopback HTTPS at the address the listener downloads from.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/base/wav_file.h"
#include "tests/support/served_whisper_model.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model_writer.h"

namespace vantorelle::testing {

inline const std::string kSpelled = "Go forward ten meters.";

// goforward.raw of pocketsphinx-testdata (16 kHz mono 16-bit: "go forward ten meters") as a float WAV file.
inline void writeGoForward(const std::filesystem::path& wav) {
    std::filesystem::create_directories(wav.parent_path());
    std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<float> samples;
    for (int16_t v; raw.read(reinterpret_cast<char*>(&v), 2);) samples.push_back(static_cast<float>(v) / 32768.0f);
    ASSERT_FALSE(samples.empty());
    writeWavFloat(wav, samples, 16000);
}

// Runs `f` on a thread of its own and waits: HTTPS requests are refused on the test's main thread, the application's.
template <class F>
auto offMain(F&& f) {
    return std::async(std::launch::async, std::forward<F>(f)).get();
}

class WhisperEnvironment : public ::testing::Test {
protected:
    WhisperEnvironment() {
        writeSpellingWhisperModel(dir_ / "served", kSpelled);
        url_.emplace("VANTORELLE_WHISPER_MODEL_URL", serveWhisperModel(server_, dir_ / "served"));
    }

    std::filesystem::path appFolder() const { return dir_ / "data" / "Vantorelle"; }
    std::filesystem::path models() const { return appFolder() / "models"; }

    TempDir dir_;
    // The listener's default is half the cores; beside the other tests two threads go further.
    ScopedEnv threads_{"OMP_NUM_THREADS", std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "2"};
    ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv configHome_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    HttpsTestServer server_;
    ScopedEnv trust_{"VANTORELLE_CA_FILE", server_.caFile().string()};
    std::optional<ScopedEnv> url_;
};

}  // namespace vantorelle::testing
