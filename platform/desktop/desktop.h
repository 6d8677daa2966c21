#pragma once

// The desktop's pages, opened the way the user's desktop opens addresses (QDesktopServices: a portal, xdg-open or
// the desktop's own handler).
//
// Nothing is reported back: when no handler takes an address, nothing happens. Tests put a fake opener in place of
// the desktop's, so no page ever opens while they run.

#include <QUrl>
#include <functional>

namespace vantorelle {

// Hands `address` to the desktop (or the test's opener). False when nothing took it.
bool openWithDesktop(const QUrl& address);

// What opens an address: the desktop's handler unless a test installed another. Main thread only.
using DesktopOpener = std::function<bool(const QUrl&)>;
// Installs `opener` for the whole process; an empty one puts the desktop's back.
void setDesktopOpener(DesktopOpener opener);

}  // namespace vantorelle
