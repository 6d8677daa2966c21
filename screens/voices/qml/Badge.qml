import QtQuick
import Vantorelle.Design

// The small outlined word at a row's end ("PRESET", "NEW", "ACTIVE").
Rectangle {
    id: root

    property alias text: label.text
    property alias textColor: label.color

    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 6
    radius: 3
    color: "transparent"
    border.width: 1

    DSText {
        id: label
        objectName: "badgeLabel"
        anchors.centerIn: parent
        size: 10.5
        font.family: DS.systemFamily
        font.letterSpacing: 0.6
    }
}
