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

            // As large as what it shows, so the title stands 14 from the dot itself, not from room around it.
            Item {
                objectName: "activateIndicator"
                anchors.verticalCenter: parent.verticalCenter
                width: root.view.activateSpinner ? spinner.implicitWidth : dot.width
                height: root.view.activateSpinner ? spinner.implicitHeight : dot.height

                Blink {
                    objectName: "activateDot"
                    anchors.centerIn: parent
                    visible: !root.view.activateSpinner
                    active: root.view.dotPulses

                    Rectangle {
                        id: dot
                        width: 10
                        height: 10
                        radius: 5
                        color: DS.teal400
                        opacity: root.view.dotOpacity
                    }
                }

                Spinner {
                    id: spinner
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
