import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// "Engine log", closed at first: opened, the log's last lines in a box 100 high that scrolls by hand only, its text
// selectable for copying.
Column {
    id: root

    required property LiveView view
    property bool open: false

    spacing: 6

    Item {
        objectName: "logDisclosure"
        width: header.implicitWidth
        height: header.implicitHeight

        Row {
            id: header
            spacing: 5

            DSSymbol {
                anchors.verticalCenter: parent.verticalCenter
                width: 10
                height: 10
                name: "chevron.down"
                size: 8
                color: DS.grey500
                rotation: root.open ? 0 : -90
            }

            DSText {
                anchors.verticalCenter: parent.verticalCenter
                text: root.view.logLabel
                size: 12
                color: DS.grey500
            }
        }

        TapHandler {
            onTapped: root.open = !root.open
        }
    }

    ScrollArea {
        objectName: "logView"
        visible: root.open
        width: root.width
        height: 100
        contentHeight: logText.implicitHeight

        TextEdit {
            id: logText
            objectName: "logText"
            width: parent.width - 10
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.WrapAnywhere
            text: root.view.logText
            color: DS.ink
            font.family: DS.monospaceFamily
            font.pointSize: DS.pt(10)
        }
    }
}
