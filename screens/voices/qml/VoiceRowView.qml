import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Voices

// One voice of the list: a button that makes it the active voice, and over its trailing edge the Remove button of a
// voice built on this computer.
Item {
    id: root

    required property VoiceRow row

    implicitHeight: button.height + 6

    DSHover {
        id: button
        objectName: "voiceRow:" + root.row.voiceId
        y: 3
        width: root.width
        height: label.height
        tint: DS.accent
        strength: 0.04
        radius: DS.radius
        // The list dims as a whole while it is locked; the rows add nothing of their own.
        opacity: 1
        onClicked: root.row.select()

        Rectangle {
            id: label
            width: button.width
            height: Math.max(62, line.implicitHeight + 24)
            radius: DS.radius
            color: root.row.fill
            border.color: root.row.outline
            border.width: 1.2

            RowLayout {
                id: line
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: 16

                SelectionIndicator {
                    selected: root.row.active
                    outer: 20
                    inner: 10
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1

                    DSText {
                        objectName: "voiceName"
                        Layout.fillWidth: true
                        text: root.row.name
                        size: 15
                        color: root.row.nameColor
                        elide: Text.ElideRight
                    }

                    DSText {
                        objectName: "voiceSubtitle"
                        Layout.fillWidth: true
                        text: root.row.subtitle
                        size: 12
                        color: root.row.subtitleColor
                        elide: Text.ElideRight
                    }
                }

                Badge {
                    objectName: "voiceBadge"
                    Layout.rightMargin: root.row.badgeClearance
                    text: root.row.badge
                    textColor: root.row.badgeColor
                    border.color: root.row.badgeOutline
                }
            }
        }
    }

    PlainButton {
        objectName: "removeButton:" + root.row.voiceId
        visible: root.row.removable
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: button.verticalCenter
        text: root.row.removeLabel
        size: 12
        color: DS.grey500
        onClicked: root.row.remove()
    }
}
