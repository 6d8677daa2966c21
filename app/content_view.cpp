/*
 * Decides what the main window shows from the account state, and tells QML through change signals.
 * A new session, a state change and the first appearance all lead to refreshRoute, which derives
 * the route and, with it, whether the install prompt is up. The sidebar runs apart from that: a
 * row's choose() calls select() on the view, whose selectionChanged each row passes on as its own
 * signal.
 */
#include "app/content_view.h"

#include "app/design/design_tokens.h"
#include "app/screen_slots.h"
#include "audio/driver_installation.h"

namespace vantorelle {

// The view is also the row's parent and deletes it, which is why a plain reference to it is
// enough. A row signals on each change of selection, even when its own `selected` stays the same.
SidebarEntry::SidebarEntry(SidebarItem item, ContentView& view) : QObject(&view), item_(item), view_(view) {
    connect(&view, &ContentView::selectionChanged, this, &SidebarEntry::selectedChanged);
}

QString SidebarEntry::title() const {
    return rawValue(item_);
}

QString SidebarEntry::symbol() const {
    return sidebarSymbol(item_);
}

bool SidebarEntry::selected() const {
    return view_.selection() == item_;
}

QColor SidebarEntry::textColor() const {
    return selected() ? DS::teal800() : DS::withOpacity(DS::ink(), 0.75);
}

QColor SidebarEntry::washColor() const {
    return selected() ? DS::withOpacity(DS::accent(), 0.14) : QColor(Qt::transparent);
}

void SidebarEntry::choose() {
    view_.select(item_);
}

ContentView::ContentView(QObject* parent) : QObject(parent) {
    // Made once, as children of the view; the list holds bare pointers and owns nothing.
    for (SidebarItem item : allSidebarItems()) rows_.append(new SidebarEntry(item, *this));
}

ContentView::Route ContentView::routeFor(AccountSession::State state) {
    switch (state) {
        case AccountSession::State::unknown:
            return Route::paper;
        case AccountSession::State::loggedOut:
            return Route::signIn;
        case AccountSession::State::loggedIn:
        // A build without an account service must still convert a voice: it goes straight to the main layout.
        case AccountSession::State::skipped:
            return Route::mainLayout;
    }
    return Route::paper;
}

void ContentView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    engine_ = engine;
    emit engineChanged();
}

void ContentView::setAuth(AccountSession* auth) {
    if (auth == auth_) return;
    // Without this the former session's state changes would go on calling refreshRoute.
    disconnect(authConnection_);
    auth_ = auth;
    if (auth_) authConnection_ = connect(auth_, &AccountSession::stateChanged, this, &ContentView::refreshRoute);
    // Before the content is shown the session is only remembered. QML assigns the properties
    // before componentComplete, so by the time appear() computes the first route the engine is
    // known too and the prompt can be decided.
    if (shown_) {
        // The route first takes up the state the session already has; what the restore changes
        // then arrives through stateChanged.
        refreshRoute();
        if (auth_) auth_->restoreSession();
    }
}

void ContentView::appear() {
    // Never set back, so a repeated call does not restore the session twice.
    if (shown_) return;
    shown_ = true;
    refreshRoute();
    if (auth_) auth_->restoreSession();
}

void ContentView::refreshRoute() {
    const Route route = shown_ && auth_ ? routeFor(auth_->state()) : Route::paper;
    // Compares routes, not states: going from loggedIn to skipped stays on mainLayout, so the
    // prompt is not raised again.
    if (route == route_) return;
    route_ = route;
    // Each appearance of the main layout asks once; installing later neither closes nor reopens the question.
    if (route_ == Route::mainLayout) {
        // Settled before routeChanged goes out, so whoever reacts to the new route already reads
        // the right prompt. Without an engine nothing is known about the driver and no question is
        // asked.
        setShowInstallPrompt(engine_ && !engine_->driverInstalled());
    } else {
        setShowInstallPrompt(false);
    }
    emit routeChanged();
}

QUrl ContentView::signInSource() const {
    return signInScreen();
}

QUrl ContentView::detailSource() const {
    return detailScreen(selection_);
}

void ContentView::select(SidebarItem item) {
    if (item == selection_) return;
    selection_ = item;
    emit selectionChanged();
}

// Closes the prompt without looking at how the installation went; if the microphone is still
// missing, the question returns the next time the main layout appears.
void ContentView::install() {
    if (engine_)
        engine_->installMicrophone();
    else
        installDriver();
    setShowInstallPrompt(false);
}

void ContentView::later() {
    setShowInstallPrompt(false);
}

void ContentView::setShowInstallPrompt(bool show) {
    if (show == showInstallPrompt_) return;
    showInstallPrompt_ = show;
    emit showInstallPromptChanged();
}

QString ContentView::productName() const {
    return QStringLiteral("Vantorelle");
}

QString ContentView::footer() const {
    return QStringLiteral("All processing on this computer");
}

QString ContentView::alertTitle() const {
    return QStringLiteral("Install the Vantorelle Microphone?");
}

QString ContentView::alertMessage() const {
    // No administrator password is asked here, so the sentence announcing one is not shown.
    return QStringLiteral("Vantorelle adds a virtual microphone so calling apps can hear your converted voice.");
}

QString ContentView::installButton() const {
    return QStringLiteral("Install…");
}

QString ContentView::laterButton() const {
    return QStringLiteral("Later");
}

}  // namespace vantorelle
