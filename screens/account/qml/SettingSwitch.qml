import QtQuick
import Vantorelle.Design

// A switch: a rounded track, teal when on and grey when off, with a round knob. A click asks for the other state
// through `toggled`; the switch itself keeps showing `checked`, which its owner binds to the setting.
Item {
    id: root

    property bool checked

    signal toggled(bool on)

    implicitWidth: 34
    implicitHeight: 20

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? DS.teal400 : DS.grey300
        Behavior on color { ColorAnimation { duration: 120 } }
    }

    Rectangle {
        objectName: "knob"
        width: root.height - 4
        height: width
        radius: width / 2
        y: 2
        x: root.checked ? root.width - width - 2 : 2
        color: DS.paper
        border.color: DS.hairline
        border.width: 0.5
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: root.toggled(!root.checked)
    }
}
