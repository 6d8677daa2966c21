import QtQuick
import Vantorelle.Design

// The small outlined action label ("Update", "Retry", "Sign out"): teal text in an accent outline, no fill.
Item {
    id: root

    property string text

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 10

    DSText {
        id: label
        anchors.centerIn: parent
        text: root.text
        size: 12.5
        color: DS.teal800
    }

    Rectangle {
        anchors.fill: parent
        radius: DS.radius
        color: "transparent"
        border.color: DS.accent
        border.width: 1
    }
}
