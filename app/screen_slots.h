#pragma once

// Which QML screen fills each slot of the main window: the detail area of each sidebar section, and the sign-in
// screen. A slot without its screen shows an empty page. A screen plugs in by naming its file here (its module's
// resource address) and linking its QML module into the application; README.md says how.
//
//     QUrl page = detailScreen(SidebarItem::practice);
//     setDetailScreen(SidebarItem::practice, QUrl("qrc:/qt/qml/Vantorelle/Screens/PracticeScreen.qml"));

#include <QUrl>

#include "app/sidebar_item.h"

namespace vantorelle {

// The page of a slot that has no screen yet.
QUrl emptyScreen();

QUrl detailScreen(SidebarItem item);
QUrl signInScreen();

// For the screens' own tests, and for a program that brings its own screens: replaces a slot's page from now on.
void setDetailScreen(SidebarItem item, const QUrl& page);
void setSignInScreen(const QUrl& page);

}  // namespace vantorelle
