import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Guide

// One step of a checklist: a check mark once it is done, else its number; then its text, grey with the emphasised
// part in ink.
RowLayout {
    id: root

    required property ChecklistStep modelData

    objectName: "step" + modelData.number
    spacing: 14

    Item {
        Layout.alignment: Qt.AlignTop
        implicitWidth: 20
        implicitHeight: Math.max(check.height, numberLabel.implicitHeight)

        DSSymbol {
            id: check
            objectName: "checkMark"
            visible: root.modelData.done
            width: 20
            height: 20
            name: "checkmark.circle.fill"
            size: 18
            color: DS.teal600
        }

        DSText {
            id: numberLabel
            objectName: "stepNumber"
            visible: !root.modelData.done
            text: root.modelData.number
            size: 20
            color: DS.teal700
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
        }
    }

    Text {
        objectName: "stepText"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        // Our own texts, with colour runs only.
        textFormat: Text.StyledText
        text: root.modelData.text
        wrapMode: Text.WordWrap
        font.family: DS.bodyFamily
        font.pointSize: DS.pt(15)
    }
}
