// The program: the application object with its main window and menu-bar extra.

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/design/design_fonts.h"
#include "app/platform_start.h"
#include "app/quick_renderer.h"
#include "app/vantorelle_app.h"

int main(int argc, char** argv) {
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
