import QtQuick
import Vantorelle.Design

// "Open Vantorelle…" and "Quit": grey text under a faint ink wash.
DSHover {
    id: root

    property string text

    tint: DS.ink
    strength: 0.05
    radius: DS.radius
    implicitWidth: label.implicitWidth + 8
    implicitHeight: label.implicitHeight + 4

    DSText {
        id: label
        anchors.centerIn: parent
        text: root.text
        size: 12.5
        color: DS.grey500
    }
}
