#pragma once

// The listener self-test: when selftest.wav lies in the application folder at launch, both listeners grade it in the
// background against the expected sentence (selftest.txt, else "the birch canoe slid on the smooth planks"), and
// selftest_result.txt says what each heard or why it failed:
//
//     prompt: Go forward ten meters.
//     apple: 100% | go forward ten meters
//     whisper: model prepared
//     whisper: 100% | Go forward ten meters.
//
// The engine controller's creation runs it through its hook, since the audio library does not link this one; the
// shell installs the hook before it makes the controller:
//
//     EngineController::setListenerSelfTest(&runSelfTestIfPresent);
//
// The practice model offers both as static members of its own (PracticeModel::runSelfTestIfPresent), which forward
// here.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

#include "practice/sphinx_speech_grader.h"
#include "practice/whisper_grader.h"

namespace vantorelle {

// Main thread, quick: checks for selftest.wav, reads selftest.txt (at most 64 KiB, UTF-8, trimmed; otherwise the
// default sentence) and starts runSelfTest on a thread of the global pool. Nothing at all without selftest.wav.
void runSelfTestIfPresent();

// How the self-test makes its two listeners; an empty member makes the real one. Tests put scripted ones here.
struct SelfTestListeners {
    std::function<std::unique_ptr<SphinxSpeechGrader>()> apple{};
    std::function<std::unique_ptr<WhisperGrader>()> whisper{};
};

// The background job: grades `recording` with a fresh system listener, then loads and runs a fresh Whisper listener,
// and replaces `resultFile` whole with the lines, joined by line feeds (a write failure is ignored). Blocks.
void runSelfTest(const std::filesystem::path& recording, const QString& expected,
                 const std::filesystem::path& resultFile, const SelfTestListeners& listeners = {});

}  // namespace vantorelle
