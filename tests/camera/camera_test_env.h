#pragma once

// What the camera controller's suites share: private runtime and data folders (the bus socket, the marker, the status
// files), the system log captured, the main loop run until something holds.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/system_log.h"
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
