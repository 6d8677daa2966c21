// The program: the application object with its main window and menu-bar extra.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/design/design_fonts.h"
#include "app/platform_start.h"
#include "app/quick_renderer.h"
#include "app/vantorelle_app.h"
#include "engine/resource_locations.h"
#include "platform/camera/camera_contract.h"
#include "platform/camera/extension_activator.h"

int main(int argc, char** argv) {
    // Where this copy takes what it ships with: the check of an installed copy, and help for whoever wonders.
    if (argc == 2 && std::string_view(argv[1]) == "--locations") {
        for (const auto& folder : vantorelle::resourceFolders()) std::printf("resources: %s\n", folder.c_str());
        const auto bundle =
            vantorelle::SystemExtensionActivator().bundlePath() / "SystemExtensions" / vantorelle::camera::kExtensionID;
        std::printf("camera extension: %s\n", bundle.c_str());
        return 0;
    }
    if (const auto problem = vantorelle::displayProblem([](const char* name) { return std::getenv(name); })) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    vantorelle::PlatformStartGuard guard;
    // A QApplication, not a QGuiApplication: the tray icon and its menu are Qt Widgets.
    QApplication app(argc, argv);
    guard.release();
    QApplication::setApplicationName(QStringLiteral("Vantorelle"));
    QApplication::setDesktopFileName(QStringLiteral("vantorelle"));

    vantorelle::registerDesignFonts();
    vantorelle::chooseQuickRenderer();
    vantorelle::VantorelleApp shell;
    vantorelle::TerminationSignals termination([&shell] { shell.quit(); });
    return shell.run();
}
