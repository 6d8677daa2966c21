import QtQuick
import Vantorelle.Design

// One figure of the Live screen: its kicker over the value in the display face, digits of equal width.
Column {
    id: root

    property string label
    property string value

    spacing: 2

    Kicker {
        text: root.label
        color: DS.grey500
    }

    MonospacedDigits {
        objectName: "figureValue"
        text: root.value
        color: DS.ink
        font.family: DS.displayFamily
        font.pointSize: DS.pt(26)
        font.weight: Font.DemiBold
    }
}
