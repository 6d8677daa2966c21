import QtQuick
import Vantorelle.Design
import Vantorelle.App

// The widget's bands, 340 points wide: header, status block, footer, with hairlines between them.
Rectangle {
    id: root

    required property MenuWidget widget

    implicitWidth: 340
    implicitHeight: bands.implicitHeight
    color: DS.paper

    Column {
        id: bands
        width: parent.width

        Item {
            objectName: "header"
            width: parent.width
            height: title.implicitHeight + 28

            Row {
                anchors.left: parent.left
                anchors.leftMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10

                Blink {
                    objectName: "stateDot"
                    anchors.verticalCenter: parent.verticalCenter
                    active: root.widget.dotPulses
                    width: 8
                    height: 8

                    Rectangle {
                        width: 8
                        height: 8
                        radius: 4
                        color: DS.teal400
                    }
                }

                DSText {
                    id: title
                    text: root.widget.title
                    size: 17
                    font.family: DS.displayFamily
                    font.weight: Font.DemiBold
                }
            }

            DSText {
                objectName: "stateText"
                anchors.right: parent.right
                anchors.rightMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                text: root.widget.stateText
                size: 12
                color: root.widget.stateColor
            }
        }

        DSDivider {
            width: parent.width
        }

        Column {
            x: 18
            width: parent.width - 36
            topPadding: 16
            bottomPadding: 16
            spacing: 14

            DSHover {
                objectName: "activateButton"
                width: parent.width
                height: 46
                tint: DS.accent
                strength: 0.06
                radius: DS.radius
                enabled: root.widget.buttonEnabled
                onClicked: root.widget.toggle()

                Rectangle {
                    anchors.fill: parent
                    radius: DS.radius
                    color: root.widget.buttonFill
                }

                DSText {
                    anchors.centerIn: parent
                    text: root.widget.buttonText
                    size: 16
                    color: DS.teal800
                    font.family: DS.displayFamily
                    font.weight: Font.DemiBold
                }

                Rectangle {
                    anchors.fill: parent
                    radius: DS.radius
                    color: "transparent"
                    border.color: DS.accent
                    border.width: 1
                }
            }

            InfoRow {
                objectName: "voiceRow"
                width: parent.width
                label: root.widget.voiceLabel
                value: root.widget.voiceText
                italic: true
            }

            InfoRow {
                objectName: "latencyRow"
                width: parent.width
                label: root.widget.latencyLabel

                MonospacedDigits {
                    objectName: "latencyValue"
                    text: root.widget.latencyText
                    color: DS.ink
                    font.family: DS.bodyFamily
                    font.pointSize: DS.pt(13)
                }
            }

            DSDivider {
                width: parent.width
            }

            InfoRow {
                objectName: "microphoneRow"
                width: parent.width
                label: root.widget.microphoneLabel
                value: root.widget.microphoneText
                valueColor: DS.teal700
            }

            Repeater {
                model: root.widget.listenerRows

                InfoRow {
                    required property var modelData
                    objectName: "listenerRow"
                    width: parent.width
                    label: modelData.label
                    value: modelData.value
                    valueColor: modelData.valueColor
                }
            }
        }

        DSDivider {
            width: parent.width
        }

        Item {
            objectName: "footer"
            width: parent.width
            height: openButton.implicitHeight + 20

            FooterButton {
                id: openButton
                objectName: "openButton"
                anchors.left: parent.left
                anchors.leftMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                text: root.widget.openLabel
                onClicked: root.widget.openMainWindow()
            }

            FooterButton {
                objectName: "quitButton"
                anchors.right: parent.right
                anchors.rightMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                text: root.widget.quitLabel
                onClicked: root.widget.quit()
            }
        }
    }
}
