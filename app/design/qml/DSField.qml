import QtQuick
import Vantorelle.Design

// A labelled input: a kicker above a 44-point field on the shaded surface with a hairline outline. The caller puts
// the input inside (a DSTextInput, with its own text and echo mode).
Column {
    id: root

    property string kicker
    default property alias content: slot.data

    spacing: 6

    Kicker {
        text: root.kicker
        color: DS.grey500
    }

    Rectangle {
        width: root.width
        height: 44
        radius: DS.radius
        color: DS.alpha(DS.paperShade, 0.6)
        border.color: DS.hairline
        border.width: 1

        Item {
            id: slot
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
        }
    }
}
