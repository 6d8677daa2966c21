import QtQuick
import Vantorelle.Design

// The secondary button label ("Try again", "Cancel"): text at 14 in a grey outline, no fill, at least
// `minimumHeight` tall and padded `padding` left and right.
Item {
    id: root

    property string text
    property color textColor: DS.ink
    property real minimumHeight: 46
    property real padding: 22

    implicitWidth: label.implicitWidth + 2 * padding
    implicitHeight: Math.max(minimumHeight, label.implicitHeight)

    DSText {
        id: label
        anchors.centerIn: parent
        text: root.text
        size: 14
        color: root.textColor
    }

    Rectangle {
        anchors.fill: parent
        radius: DS.radius
        color: "transparent"
        border.color: DS.grey300
        border.width: 1
    }
}
