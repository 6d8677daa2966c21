#pragma once

// What the camera controller's suites share: private runtime and data folders (the bus socket, the marker, the status
// files), the system log captured, the main loop run until something holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/system_log.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_capture.h"
#include "platform/camera/camera_contract.h"
#include "platform/camera/extension_activator.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

// Runs the main loop (queued hand-overs, timers) until `done` holds or `limit` passes.
inline bool processUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline void processFor(std::chrono::milliseconds span) {
    processUntil([] { return false; }, span);
}

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stops every camera extension whose runtime folder is `runtime` (a test's own), found by its environment rather
// than by the bus: one that does not answer at that moment (still starting, or slow on a loaded machine) is stopped
// too. SIGTERM, then SIGKILL for what is left after two seconds.
inline void stopCameraExtensionsIn(const std::filesystem::path& runtime) {
    const std::string wanted = "XDG_RUNTIME_DIR=" + runtime.string();
    const auto find = [&] {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            const std::string program = std::filesystem::read_symlink(entry.path() / "exe", linkError).filename();
            if (linkError || (program != "vantorelle-camera" && program != "vantorelle-camera-asan")) continue;
            const std::string environment = readText(entry.path() / "environ");
            for (size_t at = 0; at < environment.size();) {
                const size_t end = std::min(environment.find('\0', at), environment.size());
                if (environment.compare(at, end - at, wanted) == 0) {
                    found.push_back(pid_t(std::stol(name)));
                    break;
                }
                at = end + 1;
            }
        }
        return found;
    };
    for (const int signal : {SIGTERM, SIGKILL}) {
        const auto running = find();
        if (running.empty()) return;
        for (const pid_t pid : running) ::kill(pid, signal);
        for (int i = 0; i < 200; ++i) {
            if (std::all_of(running.begin(), running.end(), [](pid_t pid) { return camera::processEnded(pid); })) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

class CameraTestEnvironment : public ::testing::Test {
protected:
    CameraTestEnvironment() {
        setSystemLogCapture([this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        });
    }
    ~CameraTestEnvironment() override {
        setSystemLogCapture({});
        setCaptureSourceFactory({});
        ExtensionActivator::setShared(nullptr);
    }

    std::vector<std::string> systemLogLines() {
        std::lock_guard lock(logMutex_);
        return log_;
    }
    std::string statusFile() const { return readText(dir_ / "data" / "Vantorelle" / "camera_status.txt"); }
    std::string diagnosticsFile() const { return readText(dir_ / "data" / "Vantorelle" / "camera_diag.txt"); }
    void setMarker(bool present) {
        const auto marker = camera::clientActiveMarkerPath();
        if (present) {
            std::filesystem::create_directories(marker.parent_path());
            std::ofstream(marker) << '\x01';
        } else {
            std::filesystem::remove(marker);
        }
    }

    TempDir dir_;
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace vantorelle::testing
