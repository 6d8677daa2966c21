import QtQuick
import QtQuick.Layouts
import Vantorelle.Design

// One of the progress column's figures: its label above the value, the digits of equal width.
ColumnLayout {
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
        font.weight: Font.DemiBold
        font.pointSize: DS.pt(26)
    }
}
