/*
 * Keeps a tray icon and its context menu in step with the engine. Each `changed` signal of the
 * engine leads to `refresh`, which rewrites the first menu entry and, if needed, the icon. In the
 * other direction, that entry starts or stops the engine directly, while opening the window,
 * quitting and clicks on the icon leave as signals for the owner to act on.
 */
#include "app/menu_bar_extra.h"

#include <QIcon>
#include <QPixmap>

#include "app/design/design_tokens.h"
#include "app/design/symbol_item.h"
#include "app/menu_widget.h"

namespace vantorelle {

namespace {

// Draws the symbol afresh at each size, so Qt can pick a close match instead of scaling one
// picture.
QIcon symbolIcon(const QString& name) {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(renderSymbol(name, DS::ink(), side)));
    return icon;
}

}  // namespace

MenuBarExtra::MenuBarExtra(EngineController& engine, QObject* parent) : QObject(parent), engine_(&engine) {
    toggle_ = menu_.addAction(QString());
    open_ = menu_.addAction(QStringLiteral("Open Vantorelle…"));
    menu_.addSeparator();
    quit_ = menu_.addAction(QStringLiteral("Quit"));
    connect(toggle_, &QAction::triggered, this, [this] {
        // The QPointer turns null once the engine is destroyed; the menu may outlive it.
        if (!engine_) return;
        // Loading counts as started, so triggering the entry then stops the engine, as its label
        // "Deactivate" says.
        if (engine_->state() == EngineState::stopped) {
            engine_->start();
        } else {
            engine_->stop();
        }
    });
    connect(open_, &QAction::triggered, this, &MenuBarExtra::openWindowRequested);
    connect(quit_, &QAction::triggered, this, &MenuBarExtra::quitRequested);

    // The tray icon does not take ownership of the menu, which stays a member here.
    tray_.setContextMenu(&menu_);
    tray_.setToolTip(QStringLiteral("Vantorelle"));
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as a request for the context menu or a double click, emit nothing.
        if (reason == QSystemTrayIcon::Trigger) emit clicked(tray_.geometry());
    });
    connect(&engine, &EngineController::changed, this, &MenuBarExtra::refresh);
    // Runs before `show`, so the icon already has its picture and the first entry its text when
    // they appear.
    refresh();
    tray_.show();
}

MenuBarExtra::~MenuBarExtra() {
    tray_.hide();
}

bool MenuBarExtra::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QString MenuBarExtra::iconNameFor(EngineState state) {
    return state == EngineState::live ? QStringLiteral("waveform") : QStringLiteral("waveform.slash");
}

void MenuBarExtra::refresh() {
    if (!engine_) return;
    // The menu's first entry reads as the widget's button does.
    MenuWidgetFacts facts;
    // Only these two facts are filled in, because the button's text and enabled state depend on
    // nothing else.
    facts.state = engine_->state();
    facts.driverInstalled = engine_->driverInstalled();
    const MenuWidgetPresentation shown = MenuWidgetPresentation::of(facts);
    toggle_->setText(shown.buttonText);
    toggle_->setEnabled(shown.buttonEnabled);

    const QString name = iconNameFor(engine_->state());
    // Skips drawing six pictures again while the symbol stays the same, for instance from stopped
    // to loading. The name starts empty, so the first call does set an icon.
    if (name == iconName_) return;
    iconName_ = name;
    tray_.setIcon(symbolIcon(name));
}

}  // namespace vantorelle
