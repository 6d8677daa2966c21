import QtQuick
import Vantorelle.Design

// One voice of the picker's list: its name and the mark, with a hairline under it unless it is the last.
Column {
    id: root

    // id, name, marked, nameColor, divider
    property var row: ({})

    signal chosen(string id)

    DSHover {
        objectName: "voiceRow"
        width: parent.width
        height: Math.max(46, name.implicitHeight + 12)
        tint: DS.accent
        strength: 0.05
        radius: 0
        onClicked: root.chosen(root.row.id)

        Item {
            width: parent.width
            height: parent.height

            DSText {
                id: name
                objectName: "voiceName"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 32 - 19 - 12
                elide: Text.ElideRight
                text: root.row.name ?? ""
                size: 14.5
                color: root.row.nameColor ?? DS.ink
            }

            SelectionIndicator {
                objectName: "voiceMark"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                selected: root.row.marked === true
                outer: 19
                inner: 9
            }
        }
    }

    DSDivider {
        visible: root.row.divider === true
        x: 10
        width: parent.width - 20
    }
}
