#include <gtest/gtest.h>

#include <QCoreApplication>

// For suites whose code queues work on the main thread: the application object gives them a main event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
