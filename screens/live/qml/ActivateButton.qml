import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// Activate / Warming up… / Deactivate: the dot (steady, or pulsing while live) or a spinner, and the title, outlined
// in the accent and washed teal while live. Disabled, and dimmed, while the virtual microphone is not loaded.
DSHover {
    id: root

    required property LiveView view

    objectName: "activateButton"
    tint: DS.accent
    strength: 0.06
    radius: DS.radius
    enabled: view.activateEnabled
    onClicked: view.toggleActivation()

    Rectangle {
        width: label.implicitWidth + 60
        height: Math.max(58, label.implicitHeight)
        radius: DS.radius
        color: root.view.activateFill
        border.color: DS.accent
        border.width: 1.5

        Row {
            id: label
            anchors.centerIn: parent
            spacing: 14

            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16

                Blink {
                    objectName: "activateDot"
                    anchors.centerIn: parent
                    visible: !root.view.activateSpinner
                    active: root.view.dotPulses

                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: DS.teal400
                        opacity: root.view.dotOpacity
                    }
                }

                Spinner {
                    anchors.centerIn: parent
                    visible: root.view.activateSpinner
                    color: DS.teal800
                }
            }

            DSText {
                objectName: "activateTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: root.view.activateTitle
                size: 19
                color: DS.teal800
                font.family: DS.displayFamily
                font.weight: Font.DemiBold
            }
        }
    }
}
