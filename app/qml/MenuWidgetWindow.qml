import QtQuick
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.App

// The menu-bar extra's window: frameless, above other windows, as tall as the widget.
Window {
    id: window

    readonly property MenuWidget widget: menuWidget

    title: "Vantorelle"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: panel.implicitWidth
    height: panel.implicitHeight
    color: DS.paper

    MenuWidget {
        id: menuWidget
        engine: Environment.engine
    }

    MenuWidgetPanel {
        id: panel
        anchors.fill: parent
        widget: menuWidget
    }
}
