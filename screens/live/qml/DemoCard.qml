import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Live

// Under the live-demo row while the demo is on: what callers get, with the camera picture and the hold-back switch
// once a picture arrives, a spinner while the camera starts, or a pointer to the camera when it is not there.
Rectangle {
    id: root

    required property LiveView view

    objectName: "demoCard"
    implicitHeight: column.implicitHeight + 32
    radius: DS.radius
    color: DS.alpha(DS.accent, 0.05)
    border.color: DS.teal200
    border.width: 1

    Column {
        id: column
        x: 20
        y: 16
        width: parent.width - 40
        spacing: 10

        DSText {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.view.demoCardText
            size: 12.5
            color: DS.grey500
        }

        CameraPreview {
            objectName: "cameraPreview"
            visible: root.view.demoShowsPreview
            width: parent.width
            height: 150
            image: root.view.previewImage
        }

        RowLayout {
            objectName: "holdBack"
            visible: root.view.demoShowsPreview
            width: parent.width
            spacing: 12

            Column {
                Layout.fillWidth: true
                spacing: 1

                DSText {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.view.holdBackTitle
                    size: 13
                }

                DSText {
                    objectName: "holdBackCaption"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.view.holdBackCaption
                    size: 12
                    color: DS.grey500
                }
            }

            ToggleSwitch {
                objectName: "holdBackSwitch"
                Layout.alignment: Qt.AlignVCenter
                checked: root.view.delayEnabled
                onToggled: on => root.view.delayEnabled = on
            }
        }

        Row {
            objectName: "cameraStarting"
            visible: root.view.demoShowsStarting
            height: 60
            spacing: 8

            Spinner {
                anchors.verticalCenter: parent.verticalCenter
                color: DS.grey500
            }

            DSText {
                anchors.verticalCenter: parent.verticalCenter
                text: root.view.startingCameraText
                size: 12.5
                color: DS.grey500
            }
        }

        DSText {
            objectName: "enableCamera"
            visible: !root.view.demoShowsPreview && !root.view.demoShowsStarting
            width: parent.width
            wrapMode: Text.Wrap
            text: root.view.enableCameraText
            size: 12.5
            color: DS.grey400
        }
    }
}
