#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/test_sound_server.h"

// For suites whose code queues work on the main thread: the application object gives them a main event loop.
int main(int argc, char** argv) {
    vantorelle::testing::useTheTestSoundServer();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
