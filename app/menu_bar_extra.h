#pragma once

// The menu-bar extra: a tray icon whose symbol follows the engine ("waveform" while live, "waveform.slash" while
// stopped or loading), a click that toggles the widget's window, and a context menu with the widget's three actions
// for desktops that show only menus. It exists only while a tray host does.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include "audio/engine_controller.h"

namespace vantorelle {

class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    explicit MenuBarExtra(EngineController& engine, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Whether the desktop has a tray host now.
    static bool available();
    // The icon's symbol for an engine state.
    static QString iconNameFor(EngineState state);

    const QString& iconName() const { return iconName_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu& menu() { return menu_; }
    QAction* toggleAction() { return toggle_; }
    QAction* openAction() { return open_; }
    QAction* quitAction() { return quit_; }

signals:
    // The icon was clicked; `geometry` is where the icon sits, or empty when the platform does not say.
    void clicked(QRect geometry);
    void openWindowRequested();
    void quitRequested();

private:
    void refresh();

    QPointer<EngineController> engine_;
    QSystemTrayIcon tray_;
    QMenu menu_;
    QAction* toggle_ = nullptr;
    QAction* open_ = nullptr;
    QAction* quit_ = nullptr;
    QString iconName_;
};

}  // namespace vantorelle
