import QtQuick
import Vantorelle.Design

// The small outlined action label ("Update", "Retry", "Sign out"): teal text in an accent outline, no fill. An alert
// draws its destructive action in other colours.
Item {
    id: root

    property string text
    property color color: DS.teal800
    property color outline: DS.accent

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 10

    DSText {
        id: label
        anchors.centerIn: parent
        text: root.text
        size: 12.5
        color: root.color
    }

    Rectangle {
        anchors.fill: parent
        radius: DS.radius
        color: "transparent"
        border.color: root.outline
        border.width: 1
    }
}
