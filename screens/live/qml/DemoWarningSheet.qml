import QtQuick
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Live

// The warning before the live demo starts, modal over the window while the view asks for it. Cancel, Escape or any
// other way of closing it leaves everything as it was; "Start live demo" starts the demo.
T.Popup {
    id: root

    required property LiveView view
    readonly property var texts: view.sheetTexts

    objectName: "demoWarningSheet"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: 460
    implicitHeight: contentHeight + topPadding + bottomPadding
    padding: 28
    modal: true
    focus: true
    dim: true
    closePolicy: T.Popup.CloseOnEscape

    onClosed: view.cancelDemoWarning()

    Component.onCompleted: if (view.showDemoWarning) open()

    Connections {
        target: root.view
        function onShowDemoWarningChanged() {
            if (root.view.showDemoWarning)
                root.open();
            else
                root.close();
        }
    }

    T.Overlay.modal: Rectangle {
        color: DS.alpha(DS.ink, 0.25)
    }

    background: Rectangle {
        color: DS.paper
        radius: 10
        border.color: DS.hairline
        border.width: 1
    }

    Column {
        width: root.availableWidth

        Kicker {
            text: root.texts[0]
            color: DS.teal700
        }

        Item { width: 1; height: 6 }

        DSText {
            width: parent.width
            wrapMode: Text.WordWrap
            text: root.texts[1]
            size: 26
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
        }

        Item { width: 1; height: 12 }

        DSText {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.texts[2]
            size: 14
            color: DS.grey600
        }

        Item { width: 1; height: 16 }

        Column {
            width: parent.width
            spacing: 8

            Repeater {
                model: [root.view.latencyBullet, root.texts[3], root.texts[4]]

                Row {
                    id: bullet
                    required property string modelData
                    width: parent.width
                    spacing: 10

                    Rectangle {
                        y: 7
                        width: 5
                        height: 5
                        radius: 2.5
                        color: DS.teal300
                    }

                    DSText {
                        objectName: "bulletText"
                        width: bullet.width - 15
                        wrapMode: Text.Wrap
                        text: bullet.modelData
                        size: 13
                        color: DS.grey600
                    }
                }
            }
        }

        DSText {
            width: parent.width
            topPadding: 14
            wrapMode: Text.Wrap
            text: root.texts[5]
            size: 13
            color: DS.grey500
        }

        Item { width: 1; height: 18 }

        CheckBox {
            objectName: "dontWarnAgain"
            text: root.texts[6]
            checked: root.view.dontWarnAgain
            onToggled: on => root.view.dontWarnAgain = on
        }

        Item { width: 1; height: 22 }

        Row {
            anchors.right: parent.right
            spacing: 12

            DSHover {
                objectName: "cancelDemo"
                tint: DS.ink
                strength: 0.04
                radius: DS.radius
                onClicked: root.close()

                DSSecondaryButtonLabel {
                    text: root.texts[7]
                    minimumHeight: 42
                    padding: 20
                }
            }

            DSHover {
                objectName: "startDemo"
                tint: DS.accent
                strength: 0.06
                radius: DS.radius
                onClicked: root.view.startLiveDemo()

                Item {
                    implicitWidth: startLabel.implicitWidth + 40
                    implicitHeight: Math.max(42, startLabel.implicitHeight)

                    DSText {
                        id: startLabel
                        anchors.centerIn: parent
                        text: root.texts[8]
                        size: 14
                        color: DS.teal800
                    }

                    Rectangle {
                        anchors.fill: parent
                        radius: DS.radius
                        color: "transparent"
                        border.color: DS.accent
                        border.width: 1
                    }
                }
            }
        }
    }
}
