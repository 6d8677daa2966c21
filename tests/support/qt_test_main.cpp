#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/camera/extension_activator.h"
#include "tests/support/scripted_extension_activator.h"
#include "tests/support/test_sound_server.h"

namespace {

// Every test starts with a scripted system-extension service that finishes each request at once, so that nothing a
// suite builds (an engine controller activates the camera when made) starts a real camera extension and leaves it
// running. A test that scripts the camera itself puts its own in place; the extension's own end-to-end tests use the
// real service on purpose and stop what they started.
class ScriptedActivatorPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        auto activator = std::make_shared<vantorelle::testing::ScriptedExtensionActivator>();
        activator->setAutoFinish(0);
        vantorelle::ExtensionActivator::setShared(activator);
    }
};

}  // namespace

// For suites whose code queues work on the main thread: the application object gives them a main event loop.
int main(int argc, char** argv) {
    vantorelle::testing::useTheTestSoundServer();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScriptedActivatorPerTest);
    vantorelle::testing::watchTheTestSoundServer();
    return RUN_ALL_TESTS();
}
