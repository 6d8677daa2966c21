import QtQuick
import Vantorelle.Design
import Vantorelle.Practice

// One playback button: the play or stop symbol (a spinner while converting) and its label in a rounded outline,
// washed teal while its version plays. The whole rectangle takes clicks. It is as wide as its widest label with the
// wider of symbol and spinner in every state, so that nothing beside or after it moves when a conversion ends (a
// click aimed at "Next sentence" once landed on this button).
DSHover {
    id: root

    required property PlaybackButton button

    tint: DS.accent
    strength: 0.06
    radius: DS.radius
    enabled: button.enabled

    Item {
        implicitWidth: mark.width + 8 + labelSlot.width + 28
        implicitHeight: Math.max(38, labelSlot.height)

        Rectangle {
            anchors.fill: parent
            radius: DS.radius
            color: root.button.fill
            border.color: root.button.outline
            border.width: 1
        }

        // Sized for both labels the button may show, its title and the one while converting.
        Item {
            id: labelSlot
            width: Math.max(titleMeasure.implicitWidth, preparingMeasure.implicitWidth)
            height: Math.max(titleMeasure.implicitHeight, preparingMeasure.implicitHeight)
            visible: false

            DSText {
                id: titleMeasure
                text: root.button.labels[0]
                size: 13
            }

            DSText {
                id: preparingMeasure
                text: root.button.labels[1]
                size: 13
            }
        }

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            Item {
                id: mark
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(spinner.implicitWidth, 12)
                height: Math.max(spinner.implicitHeight, 12)

                SmallSpinner {
                    id: spinner
                    anchors.centerIn: parent
                    visible: root.button.preparing
                    color: root.button.textColor
                }

                DSSymbol {
                    objectName: "playbackSymbol"
                    anchors.centerIn: parent
                    visible: !root.button.preparing
                    width: 12
                    height: 12
                    name: root.button.symbol
                    size: 11
                    color: root.button.textColor
                }
            }

            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: labelSlot.width
                height: label.implicitHeight

                DSText {
                    id: label
                    objectName: "playbackLabel"
                    anchors.centerIn: parent
                    text: root.button.label
                    size: 13
                    color: root.button.textColor
                }
            }
        }
    }
}
