import QtQuick
import QtQuick.Templates as T
import Vantorelle.Design

// The scroll indicator of a screen that scrolls as a whole: a thin rounded bar along the right edge, there whenever
// the content is taller than the view, and draggable.
T.ScrollBar {
    id: root

    orientation: Qt.Vertical
    policy: T.ScrollBar.AlwaysOn
    visible: size < 1
    padding: 2
    implicitWidth: 10
    minimumSize: 0.08

    contentItem: Rectangle {
        implicitWidth: 6
        radius: 3
        color: root.pressed ? DS.grey400 : DS.grey300
    }
}
