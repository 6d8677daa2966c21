#include "app/screen_slots.h"

#include <array>

namespace vantorelle {

namespace {

// The screens that exist so far, by resource address; an empty entry is a slot still waiting for its screen. A screen
// that lands puts its page here (in the order of the sidebar) and links its QML module into the application.
constexpr std::array<const char*, 5> kDetailPages = {
    // Live
    "qrc:/qt/qml/Vantorelle/Live/LiveScreen.qml",
    // Practice
    "qrc:/qt/qml/Vantorelle/Practice/PracticeScreen.qml",
    // Voices
    "qrc:/qt/qml/Vantorelle/Voices/VoicesScreen.qml",
    // Account
    "qrc:/qt/qml/Vantorelle/Account/AccountScreen.qml",
    // How to / FAQ
    "qrc:/qt/qml/Vantorelle/Guide/GuideScreen.qml",
};
constexpr const char* kSignInPage = "qrc:/qt/qml/Vantorelle/Account/LoginScreen.qml";

struct ScreenTable {
    std::array<QUrl, 5> detail;
    QUrl signIn;
};

ScreenTable& screenTable() {
    static ScreenTable table = [] {
        ScreenTable made;
        for (size_t i = 0; i < kDetailPages.size(); ++i) made.detail[i] = QUrl(QString::fromLatin1(kDetailPages[i]));
        made.signIn = QUrl(QString::fromLatin1(kSignInPage));
        return made;
    }();
    return table;
}

}  // namespace

QUrl emptyScreen() {
    return QUrl(QStringLiteral("qrc:/qt/qml/Vantorelle/App/EmptyScreen.qml"));
}

QUrl detailScreen(SidebarItem item) {
    const QUrl& page = screenTable().detail[static_cast<size_t>(item)];
    return page.isEmpty() ? emptyScreen() : page;
}

QUrl signInScreen() {
    return screenTable().signIn.isEmpty() ? emptyScreen() : screenTable().signIn;
}

void setDetailScreen(SidebarItem item, const QUrl& page) {
    screenTable().detail[static_cast<size_t>(item)] = page;
}

void setSignInScreen(const QUrl& page) {
    screenTable().signIn = page;
}

}  // namespace vantorelle
