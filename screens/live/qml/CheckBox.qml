import QtQuick
import Vantorelle.Design

// A checkbox with its label. It shows `checked` and asks for the change (`toggled`) on a click anywhere on it.
Item {
    id: root

    property bool checked
    property string text

    signal toggled(bool on)

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        spacing: 8

        Rectangle {
            objectName: "box"
            anchors.verticalCenter: parent.verticalCenter
            width: 15
            height: 15
            radius: 3
            color: root.checked ? DS.accent : "transparent"
            border.color: root.checked ? DS.accent : DS.grey500
            border.width: 1

            DSText {
                anchors.centerIn: parent
                visible: root.checked
                text: "✓"
                size: 11
                color: "white"
            }
        }

        DSText {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            size: 13
        }
    }

    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: root.toggled(!root.checked)
    }
}
