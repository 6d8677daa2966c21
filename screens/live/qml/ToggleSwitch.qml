import QtQuick
import Vantorelle.Design

// A switch: a track, teal400 when on and grey when off, with its knob. It shows `checked` and only asks for a change
// (`toggled`); the owner decides whether the value changes. Disabled, it is dimmed and takes no clicks.
Item {
    id: root

    property bool checked
    signal toggled(bool on)

    implicitWidth: 34
    implicitHeight: 20
    opacity: enabled ? 1 : 0.45

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? DS.teal400 : DS.grey300
        Behavior on color { ColorAnimation { duration: 120 } }

        Rectangle {
            objectName: "knob"
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: root.checked ? parent.width - width - 2 : 2
            color: "white"
            border.color: DS.alpha(DS.ink, 0.12)
            border.width: 0.5
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }

    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: root.toggled(!root.checked)
    }
}
