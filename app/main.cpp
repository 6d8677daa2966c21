// The program: the application object with its main window and menu-bar extra.

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/design/design_fonts.h"
#include "app/platform_start.h"
#include "app/quick_renderer.h"
#include "app/vantorelle_app.h"
#include "engine/resource_locations.h"
#include "platform/base/temporary_folder.h"
#include "platform/camera/camera_contract.h"
#include "platform/camera/extension_activator.h"
#include "platform/desktop/single_instance.h"

namespace {

// The user's private runtime folder, or nothing when none can be made (the program then runs without the check).
std::filesystem::path instanceFolder() {
    try {
        return vantorelle::privateTemporaryFolder();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantorelle: %s; not checking for a running copy\n", error.what());
        return {};
    }
}

// The icon theme's icon (installed with the program), else the picture among the resources.
QIcon programIcon() {
    QIcon fallback;
    if (const auto picture = vantorelle::bundleResourceURL("AppIcon", "png"))
        fallback = QIcon(QString::fromStdString(picture->string()));
    return QIcon::fromTheme(QStringLiteral("vantorelle"), fallback);
}

}  // namespace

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
    // One program per user: a copy started while another runs shows that one's window and ends, before it opens
    // the display or starts anything.
    const std::filesystem::path folder = instanceFolder();
    vantorelle::SingleInstance instance(folder);
    bool holding = false;
    if (!folder.empty()) {
        switch (instance.claim()) {
            case vantorelle::SingleInstance::Claim::first:
                holding = true;
                break;
            case vantorelle::SingleInstance::Claim::handedOver:
                return 0;
            case vantorelle::SingleInstance::Claim::noAnswer:
                std::fprintf(stderr,
                             "Vantorelle is already running, but did not answer. Quit it, then start it again.\n");
                return 1;
            case vantorelle::SingleInstance::Claim::unavailable:
                std::fprintf(stderr, "vantorelle: %s; not checking for a running copy\n", instance.problem().c_str());
                break;
        }
    }
    vantorelle::PlatformStartGuard guard;
    // A QApplication, not a QGuiApplication: the tray icon and its menu are Qt Widgets.
    QApplication app(argc, argv);
    guard.release();
    QApplication::setApplicationName(QStringLiteral("Vantorelle"));
    QApplication::setDesktopFileName(QStringLiteral("vantorelle"));
    QApplication::setWindowIcon(programIcon());

    vantorelle::registerDesignFonts();
    vantorelle::chooseQuickRenderer();
    vantorelle::VantorelleApp shell;
    vantorelle::TerminationSignals termination([&shell] { shell.quit(); });
    if (holding && !instance.listen())
        std::fprintf(stderr, "vantorelle: %s; a second start will not find this copy\n", instance.problem().c_str());
    shell.answerLaterStarts(instance);
    return shell.run();
}
