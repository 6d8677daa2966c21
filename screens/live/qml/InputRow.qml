import QtQuick
import Vantorelle.Design

// One microphone of the input list and the hairline under it: its name over "Selected" or "Available", and the mark.
Column {
    id: root

    // name, selected, status
    property var row: ({})

    signal chosen(string name)

    DSHover {
        objectName: "inputRow"
        width: parent.width
        height: Math.max(58, texts.implicitHeight + 20)
        tint: DS.accent
        strength: 0.04
        radius: 2
        onClicked: root.chosen(root.row.name)

        Item {
            x: 4
            width: parent.width - 8
            height: parent.height

            Column {
                id: texts
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - mark.width - 14
                spacing: 1

                DSText {
                    objectName: "inputName"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.row.name ?? ""
                    size: 14.5
                }

                DSText {
                    objectName: "inputStatus"
                    text: root.row.status ?? ""
                    size: 12
                    color: DS.grey500
                }
            }

            SelectionIndicator {
                id: mark
                objectName: "inputMark"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                selected: root.row.selected === true
                outer: 20
                inner: 10
            }
        }
    }

    DSDivider {
        width: parent.width
    }
}
