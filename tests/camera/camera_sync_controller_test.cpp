#include "camera/camera_sync_controller.h"

#include <gtest/gtest.h>

#include <future>

namespace vantorelle {
namespace {

TEST(CameraSyncController, StartsNotInstalledWithDefaultProvidersAndNoCameraToFind) {
    CameraSyncController camera;
    int changes = 0;
    QObject::connect(&camera, &CameraSyncController::changed, [&] { ++changes; });
    EXPECT_EQ(camera.status(), CameraSyncController::Status::notInstalled);
    EXPECT_FALSE(camera.previewImage().isValid());
    EXPECT_TRUE(camera.delayEnabled());
    EXPECT_FALSE(camera.cameraInUse());
    EXPECT_EQ(camera.delayMs(), 0);
    EXPECT_EQ(camera.watermarkText(), std::nullopt);
    EXPECT_FALSE(camera.watermarkLive());

    // Without a virtual camera device none of these changes anything.
    camera.activate();
    camera.refreshInstallState();
    camera.refresh(true);
    EXPECT_EQ(camera.status(), CameraSyncController::Status::notInstalled);
    EXPECT_EQ(changes, 0);
}

TEST(CameraSyncController, TheCaptureThreadReadsTheProvidersSetOnTheMainThread) {
    CameraSyncController camera;
    camera.setDelayProvider([] { return 530; });
    camera.setWatermarkText([] { return std::optional<QString>(QStringLiteral("badge")); });
    camera.setWatermarkLive([] { return true; });
    auto read = std::async(std::launch::async, [&] {
        return std::tuple(camera.delayMs(), camera.watermarkText(), camera.watermarkLive());
    });
    EXPECT_EQ(read.get(), std::tuple(530, std::optional<QString>(QStringLiteral("badge")), true));
}

}  // namespace
}  // namespace vantorelle
