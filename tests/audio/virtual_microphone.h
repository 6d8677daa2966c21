#pragma once

#include <gtest/gtest.h>

#include <string>

#include "audio/driver_installation.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

// Both sides of the virtual microphone are there. The output side alone already counts as loaded, but it is made
// first; waiting for both also waits for a background install or restart to have finished.
inline bool virtualMicrophoneReady() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID && d.inputChannels > 0 && d.outputChannels > 0) return true;
    return false;
}

// Takes the virtual microphone out of the server the way a server restart would, and waits until the server no longer
// lists it (PulseAudio answers an unloading before the module has gone).
inline void unloadVirtualMicrophone() {
    const auto ours = [] {
        std::vector<std::uint32_t> modules;
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) modules.insert(modules.end(), d.modules.rbegin(), d.modules.rend());
        return modules;
    };
    for (const auto module : ours()) AudioDevices::shared().unloadModule(module);
    eventually([&] { return ours().empty(); });
}

// The virtual microphone loaded in the test sound server, installing it first unless it is there already. A failure
// says why; use it as ASSERT_TRUE(virtualMicrophoneLoaded()).
inline ::testing::AssertionResult virtualMicrophoneLoaded() {
    int ours = 0;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) ++ours;
    // Exactly one, whole: anything else an earlier test left (a half, a second one) goes first.
    if (ours == 1 && virtualMicrophoneReady()) return ::testing::AssertionSuccess();
    unloadVirtualMicrophone();
    installDriver();
    if (eventually(virtualMicrophoneReady)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the virtual microphone did not load";
}

// The virtual microphone installed (into a private configuration folder) and loaded for one test. The suites that
// use it hold one lock on the sound server, so no other test sees it come and go.
class VirtualMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER();
        ASSERT_TRUE(virtualMicrophoneLoaded());
    }

    TempDir config_;
    ScopedEnv configHome_{"XDG_CONFIG_HOME", config_.path().string()};
};

}  // namespace vantorelle::testing
