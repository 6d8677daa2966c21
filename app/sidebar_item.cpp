/*
 * Keeps each sidebar item's title and symbol in one table, and finds an item again from its title.
 */
#include "app/sidebar_item.h"

namespace vantorelle {

namespace {

struct Row {
    SidebarItem item;
    const char* title;
    const char* symbol;
};

// Rows must stand in the enum's order, because row() uses the item's numeric value as an unchecked
// index.
constexpr std::array<Row, 5> kRows = {{
    {SidebarItem::live, "Live", "waveform"},
    {SidebarItem::practice, "Practice", "book"},
    {SidebarItem::voices, "Voices", "music.mic"},
    {SidebarItem::account, "Account", "person"},
    {SidebarItem::guide, "How to / FAQ", "questionmark.circle"},
}};

const Row& row(SidebarItem item) {
    return kRows[static_cast<size_t>(item)];
}

}  // namespace

QString rawValue(SidebarItem item) {
    return QString::fromUtf8(row(item).title);
}

// The match is exact: "Voices" gives `voices`, while "voices" gives nothing.
std::optional<SidebarItem> sidebarItemFromRawValue(const QString& text) {
    for (const Row& r : kRows)
        if (text == QString::fromUtf8(r.title)) return r.item;
    return std::nullopt;
}

QString sidebarSymbol(SidebarItem item) {
    return QString::fromLatin1(row(item).symbol);
}

}  // namespace vantorelle
