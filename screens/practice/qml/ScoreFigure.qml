import QtQuick
import QtQuick.Layouts
import Vantorelle.Design

// One of the progress column's figures: its label above the value, the digits of equal width. Given less room than
// it asks for (a value no exercise gives, thousands of percent), it is cut at its edge rather than pushing the column
// wider than the window.
ColumnLayout {
    id: root

    property string label
    property string value

    Layout.minimumWidth: 0
    Layout.preferredWidth: implicitWidth
    Layout.fillWidth: true
    clip: true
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
