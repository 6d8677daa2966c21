// The main() of the suites that run real QML: a QApplication (the tray icon needs Qt Widgets) on the offscreen
// platform with Qt Quick's software renderer, so no display is needed, the design system's fonts registered, and
// every QML warning turned into a failure of the test that caused it. Built with VANTORELLE_TEST_ON_X11 it runs on
// the X display that scripts/test starts with a tray host (VANTORELLE_TEST_DISPLAY) instead, when there is one.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/design/design_fonts.h"
#include "app/qml_modules.h"
#include "tests/support/scripted_extension_activator.h"
#include "tests/support/test_sound_server.h"

namespace {

QtMessageHandler defaultHandler = nullptr;

bool isQmlWarning(const QMessageLogContext& context, const QString& message) {
    const char* category = context.category ? context.category : "";
    return std::strncmp(category, "qml", 3) == 0 || std::strncmp(category, "js", 2) == 0 ||
           message.contains(QLatin1String(".qml:")) || message.contains(QLatin1String("QML "));
}

void failOnQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && isQmlWarning(context, message)) {
        ADD_FAILURE() << "QML warning: " << message.toStdString();
    }
    defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    vantorelle::testing::useTheTestSoundServer();
#ifdef VANTORELLE_TEST_ON_X11
    if (const char* display = std::getenv("VANTORELLE_TEST_DISPLAY"); display && *display) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    vantorelle::registerDesignFonts();
    vantorelle::linkQmlModules();
    defaultHandler = qInstallMessageHandler(failOnQmlWarnings);
    // Every engine controller activates the camera extension when made: the application's suites answer that with a
    // scripted service (the extension is installed at once), so no extension process is started by them. Suites that
    // script the camera themselves put their own in its place.
    auto activator = std::make_shared<vantorelle::testing::ScriptedExtensionActivator>();
    activator->setAutoFinish(0);
    vantorelle::ExtensionActivator::setShared(activator);
    ::testing::InitGoogleTest(&argc, argv);
    vantorelle::testing::watchTheTestSoundServer();
    return RUN_ALL_TESTS();
}
