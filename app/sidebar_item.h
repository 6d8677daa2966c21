#pragma once

// The five sections of the main window, in the order of the sidebar's rows. The raw value is the title a row shows.
//
//     for (SidebarItem item : allSidebarItems()) row(rawValue(item), sidebarSymbol(item));
//     std::optional<SidebarItem> item = sidebarItemFromRawValue("Voices");

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <array>
#include <optional>

namespace vantorelle {

namespace SidebarItems {
Q_NAMESPACE
QML_NAMED_ELEMENT(SidebarItem)

enum class SidebarItem { live, practice, voices, account, guide };
Q_ENUM_NS(SidebarItem)
}  // namespace SidebarItems

using SidebarItems::SidebarItem;

inline constexpr std::array<SidebarItem, 5> allSidebarItems() {
    return {SidebarItem::live, SidebarItem::practice, SidebarItem::voices, SidebarItem::account, SidebarItem::guide};
}

// "Live", "Practice", "Voices", "Account", "How to / FAQ".
QString rawValue(SidebarItem item);
// The item whose title is exactly `text`; nothing for any other text.
std::optional<SidebarItem> sidebarItemFromRawValue(const QString& text);
// The symbol of the item's row (it belongs to the row, not to the item).
QString sidebarSymbol(SidebarItem item);

}  // namespace vantorelle
