import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Live

// The card the Live screen's lower rows share: the symbol, the title over the status line, and the trailing element
// (the children: a badge, a button, a spinner or a switch), on the card's fill inside its outline; a glow around it
// while `card.glowOpacity` is above 0.
Item {
    id: root

    property liveCard card
    // Fill, outline and glow ease in and out over 0.2 s (the live-demo row's spotlight).
    property bool animated: false
    // The whole card, padding and empty space included, takes clicks (a click on a button inside it stays the
    // button's).
    property bool tappable: false
    default property alias trailing: trailingSlot.data

    signal tapped
    // The Copy button beside the card's command.
    signal copyCommand(string command)

    implicitHeight: content.implicitHeight + 32
    opacity: card.opacity
    Behavior on opacity { enabled: root.animated; NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    Glow {
        anchors.fill: parent
        strength: root.card.glowOpacity
        Behavior on strength { enabled: root.animated; NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
    }

    Rectangle {
        objectName: "cardFrame"
        anchors.fill: parent
        radius: DS.radius
        color: root.card.fill
        border.color: root.card.stroke
        border.width: root.card.strokeWidth
        Behavior on color { enabled: root.animated; ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        Behavior on border.color {
            enabled: root.animated
            ColorAnimation { duration: 200; easing.type: Easing.InOutQuad }
        }
    }

    TapHandler {
        enabled: root.tappable
        onTapped: root.tapped()
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        RowLayout {
            id: row
            Layout.fillWidth: true
            spacing: 14

            Blink {
                objectName: "cardIcon"
                active: root.card.iconPulses
                Layout.alignment: Qt.AlignVCenter

                DSSymbol {
                    objectName: "cardSymbol"
                    width: 24
                    height: 24
                    name: root.card.icon
                    size: 19
                    color: root.card.iconColor
                }
            }

            Column {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 1

                DSText {
                    objectName: "cardTitle"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.card.title
                    size: 14.5
                }

                DSText {
                    objectName: "cardStatus"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.card.status
                    size: 12.5
                    color: DS.grey500
                }
            }

            Row {
                id: trailingSlot
                Layout.alignment: Qt.AlignVCenter
            }
        }

        // A command for the user to type, under the title: whole words only (a long path breaks after a slash or at a
        // space, never inside a name), selectable, and copied in one click.
        ColumnLayout {
            objectName: "cardCommandRow"
            visible: root.card.command.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 38
            spacing: 6

            Rectangle {
                objectName: "cardCommandBox"
                Layout.fillWidth: true
                implicitHeight: commandText.implicitHeight + 10
                radius: 4
                color: DS.paperShade
                border.color: DS.hairline
                border.width: 1

                TextEdit {
                    id: commandText
                    objectName: "cardCommand"
                    anchors.fill: parent
                    anchors.margins: 5
                    text: root.card.command
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WordWrap
                    readOnly: true
                    selectByMouse: true
                    font.family: DS.monospaceFamily
                    font.pixelSize: 12
                    color: DS.ink
                    selectionColor: DS.teal300
                }
            }

            CardButton {
                objectName: "cardCopyCommand"
                Layout.alignment: Qt.AlignRight
                text: "Copy"
                onClicked: root.copyCommand(root.card.command)
            }
        }
    }
}
