import QtQuick
import Vantorelle.Design

// The radio mark: a ring, accent when selected and grey otherwise, with a teal dot inside only when selected.
Item {
    id: root

    property bool selected
    property real outer: 20
    property real inner: 10

    implicitWidth: outer
    implicitHeight: outer

    Rectangle {
        anchors.centerIn: parent
        width: root.outer
        height: root.outer
        radius: root.outer / 2
        color: "transparent"
        border.width: 1.5
        border.color: DS.selectionRingColor(root.selected)
    }

    Rectangle {
        objectName: "selectionDot"
        anchors.centerIn: parent
        visible: root.selected
        width: root.inner
        height: root.inner
        radius: root.inner / 2
        color: DS.teal400
    }
}
