/*
 * Opens addresses through a replaceable process-wide opener, or through QDesktopServices when none
 * is set.
 */
#include "platform/desktop/desktop.h"

#include <QDesktopServices>

namespace vantorelle {

namespace {

DesktopOpener& installedOpener() {
    static DesktopOpener opener;
    return opener;
}

}  // namespace

bool openWithDesktop(const QUrl& address) {
    // The reference is to the live slot, so an opener must not replace itself while running.
    if (const DesktopOpener& opener = installedOpener()) return opener(address);
    return QDesktopServices::openUrl(address);
}

void setDesktopOpener(DesktopOpener opener) {
    installedOpener() = std::move(opener);
}

}  // namespace vantorelle
