import QtQuick
import Vantorelle.Design

// A browser sign-in button: a symbol and a title centred in a grey outline as wide as the column, at least 44 high.
DSHover {
    id: root

    property string title
    property string symbol
    property real buttonWidth

    tint: DS.ink
    strength: 0.04
    radius: DS.radius

    Item {
        width: root.buttonWidth
        height: Math.max(44, row.implicitHeight + 12)

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            opacity: 0.85

            DSSymbol {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: root.symbol
                size: 14
                color: DS.ink
            }

            DSText {
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                size: 14
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: DS.radius
            color: "transparent"
            border.color: DS.grey300
            border.width: 1
        }
    }
}
