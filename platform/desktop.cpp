/*
 * Addresses go through one process-wide opener slot, falling back to Qt's desktop services while
 * it is empty.
 */
#include "platform/desktop.h"

#include <QDesktopServices>

namespace vantorelle {

namespace {

DesktopOpener& installedOpener() {
    static DesktopOpener opener;
    return opener;
}

bool openWithDesktop(const QUrl& address) {
    // An empty std::function tests false, which selects the desktop's own handler below.
    if (const DesktopOpener& opener = installedOpener()) return opener(address);
    return QDesktopServices::openUrl(address);
}

}  // namespace

void openExtensionsSettings() {
    openWithDesktop(QUrl(QString::fromLatin1(kExtensionsSettingsAddress)));
}

void setDesktopOpener(DesktopOpener opener) {
    installedOpener() = std::move(opener);
}

}  // namespace vantorelle
