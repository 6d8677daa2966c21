import QtQuick
import Vantorelle.Design
import Vantorelle.App

// One section's row: its symbol and title, tinted when selected, washed under the pointer.
DSHover {
    id: root

    required property SidebarEntry row

    objectName: "sidebarRow:" + row.title
    tint: DS.accent
    strength: 0.06
    radius: 8
    implicitHeight: label.implicitHeight + 16

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.row.washColor
    }

    Row {
        id: label
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Item {
            width: 17
            height: symbol.height
            anchors.verticalCenter: parent.verticalCenter

            DSSymbol {
                id: symbol
                anchors.centerIn: parent
                name: root.row.symbol
                size: 14
                color: root.row.textColor
            }
        }

        DSText {
            anchors.verticalCenter: parent.verticalCenter
            text: root.row.title
            size: 13.5
            color: root.row.textColor
        }
    }
}
