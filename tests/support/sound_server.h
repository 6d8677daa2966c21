#pragma once

// Helpers for tests that talk to the private sound server that scripts/test starts (PULSE_SERVER points at it).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_server/audio_devices.h"

extern char** environ;

namespace vantorelle::testing {

// The kind of sound server this run of the suite is for ("pulseaudio" or "pipewire"; CTest sets it), or empty when
// the suite was started by hand on whatever server PULSE_SERVER names.
inline std::string testSoundServerKind() {
    const char* kind = std::getenv("VANTORELLE_TEST_SOUND_SERVER");
    return kind ? kind : "";
}

// The kind of private server a test that takes a server of its own starts: this run's, or a PulseAudio by hand.
inline std::string privateSoundServerKind() {
    const std::string kind = testSoundServerKind();
    return kind.empty() ? "pulseaudio" : kind;
}

#define SKIP_WITHOUT_SOUND_SERVER()                                                                      \
    do {                                                                                                 \
        if (!::vantorelle::AudioDevices::shared().reachable())                                           \
            GTEST_SKIP() << "no sound server is reachable (scripts/test starts them; this run is for \"" \
                         << ::vantorelle::testing::testSoundServerKind() << "\")";                       \
    } while (0)

// Polls `done` until it holds or `limit` passes, the way the program's once-a-second poll learns of changes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Runs pactl with these arguments against the test server and waits for it; true when it succeeded.
inline bool pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lines `pactl list short <what>` prints about the test server, each split at its tabs.
inline std::vector<std::vector<std::string>> pactlRows(const std::string& what) {
    std::vector<std::vector<std::string>> rows;
    FILE* list = ::popen(("pactl list short " + what).c_str(), "r");
    if (!list) return rows;
    char line[4096];
    while (std::fgets(line, sizeof line, list)) {
        std::vector<std::string> fields(1);
        for (const char* c = line; *c && *c != '\n'; ++c) {
            if (*c == '\t')
                fields.emplace_back();
            else
                fields.back().push_back(*c);
        }
        rows.push_back(std::move(fields));
    }
    ::pclose(list);
    return rows;
}

// A call app: parecord recording from one source under a chosen application name, stopped when the test ends.
class Recorder {
public:
    Recorder(const std::string& source, const std::string& applicationName)
        : Recorder({"parecord", "--raw", "-d", source, "--property=application.name=" + applicationName, "/dev/null"}) {
    }
    // Any other recording program, for instance one that speaks PipeWire itself.
    explicit Recorder(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Recorder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the server shows this recorder's running stream.
    bool recording() const {
        for (const auto& p : AudioDevices::shared().inputProcesses().value_or(std::vector<InputProcess>{}))
            if (p.pid == pid_ && !p.devices.empty()) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A module loaded for one test and unloaded after it.
class ScopedModule {
public:
    ScopedModule(const std::string& name, const std::string& argument)
        : index_(AudioDevices::shared().loadModule(name, argument)) {}
    ~ScopedModule() { unload(); }
    void unload() {
        if (index_) AudioDevices::shared().unloadModule(*index_);
        index_.reset();
    }
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;
    bool loaded() const { return index_.has_value(); }

private:
    std::optional<std::uint32_t> index_;
};

// One more input device for one test, made alike on either server: a source remapped from the test speaker's monitor
// (PipeWire's pulse server has no null source). PipeWire lists a module's device a moment after it answered the
// loading: loaded() holds once the server lists it (waited for with a deadline), and the end waits until it is gone,
// so that the next test never meets it.
class ScopedInput {
public:
    ScopedInput(const std::string& sourceName, const std::string& description)
        : sourceName_(sourceName),
          module_("module-remap-source", "source_name=" + sourceName +
                                             " master=test_speaker.monitor source_properties='device.description=\"" +
                                             description + "\"'") {
        listed_ = module_.loaded() && eventually([this] { return listed(); });
    }
    ~ScopedInput() {
        module_.unload();
        eventually([this] { return !listed(); });
    }
    ScopedInput(const ScopedInput&) = delete;
    ScopedInput& operator=(const ScopedInput&) = delete;
    bool loaded() const { return listed_; }

private:
    bool listed() const {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.sourceName == sourceName_) return true;
        return false;
    }

    std::string sourceName_;
    ScopedModule module_;
    bool listed_ = false;
};

// Whether a mono signal of peak `level`, played on the test speaker and recorded from its monitor as mono, came
// through at its level. The speaker has two channels: PulseAudio copies a mono stream to both and averages them back
// (the same peak), PipeWire's pulse server comes out 3 dB higher; nothing else lies in between.
inline bool heardAtLevel(float peak, float level) {
    return peak > level - 0.03f && peak < level * std::numbers::sqrt2_v<float> + 0.03f;
}

// Makes `device` the default input or output, the way a user would. The sound server may apply it a moment after it
// was asked (PipeWire's session manager does), so this waits until the server says it is the default.
inline bool setDefault(AudioScope scope, const std::string& device) {
    if (!pactl({scope == AudioScope::input ? "set-default-source" : "set-default-sink", device})) return false;
    return eventually([&] {
        const auto id = AudioDevices::shared().defaultDevice(scope);
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (id && d.id == *id) return (scope == AudioScope::input ? d.sourceName : d.sinkName) == device;
        return false;
    });
}

}  // namespace vantorelle::testing
