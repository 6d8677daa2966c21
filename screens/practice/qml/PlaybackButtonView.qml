import QtQuick
import Vantorelle.Design
import Vantorelle.Practice

// One playback button: the play or stop symbol (a spinner while converting) and its label in a rounded outline,
// washed teal while its version plays. The whole rectangle takes clicks.
DSHover {
    id: root

    required property PlaybackButton button

    tint: DS.accent
    strength: 0.06
    radius: DS.radius
    enabled: button.enabled

    Item {
        implicitWidth: row.implicitWidth + 28
        implicitHeight: Math.max(38, row.implicitHeight)

        Rectangle {
            anchors.fill: parent
            radius: DS.radius
            color: root.button.fill
            border.color: root.button.outline
            border.width: 1
        }

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            SmallSpinner {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.button.preparing
                color: root.button.textColor
            }

            DSSymbol {
                objectName: "playbackSymbol"
                anchors.verticalCenter: parent.verticalCenter
                visible: !root.button.preparing
                width: 12
                height: 12
                name: root.button.symbol
                size: 11
                color: root.button.textColor
            }

            DSText {
                objectName: "playbackLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: root.button.label
                size: 13
                color: root.button.textColor
            }
        }
    }
}
