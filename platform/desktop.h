#pragma once

// The desktop's pages, opened the way the user's desktop opens addresses (QDesktopServices: a portal, xdg-open or
// the desktop's own handler).
//
//     openExtensionsSettings();          // the "Open Settings" buttons of the Live screen and the guide
//
// Nothing is reported back: when no handler takes an address, nothing happens. Tests put a fake opener in place of
// the desktop's, so no page ever opens while they run.

#include <QUrl>
#include <functional>

namespace vantorelle {

// The settings page where the camera extension is allowed.
inline constexpr char kExtensionsSettingsAddress[] = "x-apple.systempreferences:com.apple.ExtensionsPreferences";

// Hands the extensions settings page to the desktop; the outcome is ignored.
void openExtensionsSettings();

// What opens an address: the desktop's handler unless a test installed another. Main thread only.
using DesktopOpener = std::function<bool(const QUrl&)>;
// Installs `opener` for the whole process; an empty one puts the desktop's back.
void setDesktopOpener(DesktopOpener opener);

}  // namespace vantorelle
