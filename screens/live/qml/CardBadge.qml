import QtQuick
import Vantorelle.Design

// A card's badge: its word in small letters of the system font, in a thin teal outline, no fill.
Item {
    id: root

    property string text

    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 6

    DSText {
        id: label
        objectName: "badgeText"
        anchors.centerIn: parent
        text: root.text
        size: 11
        color: DS.teal700
        font.family: DS.systemFamily
        font.letterSpacing: 0.7
    }

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: "transparent"
        border.color: DS.teal300
        border.width: 1
    }
}
