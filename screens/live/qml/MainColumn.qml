import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// The main column: kicker, headline and introduction, the Activate button, the message line, the meter and the
// figures at the top; the microphone card, the camera card, the live-demo row and the demo card at the bottom, pushed
// down when there is room.
Item {
    id: root

    required property LiveView view
    // As tall as the content needs: the two parts with a little room between them, and the padding.
    readonly property real naturalHeight: 38 + top.implicitHeight + 10 + cards.implicitHeight + 30

    Column {
        id: top
        x: 44
        y: 38
        width: parent.width - 88

        Kicker {
            text: root.view.kicker
            color: DS.teal700
        }

        Item { width: 1; height: 6 }

        DSText {
            id: headline
            objectName: "headline"
            width: parent.width
            wrapMode: Text.WordWrap
            text: root.view.headline
            size: 30
            font.family: DS.displayFamily
            font.weight: Font.DemiBold

            // Every headline at this width, never shown: the room above Activate makes up the difference to the
            // tallest, since a headline that wraps to two lines in one state and not in another would move Activate
            // under the pointer between two clicks.
            Item {
                id: measures
                width: parent.width
                height: childrenRect.height
                opacity: 0

                Repeater {
                    model: root.view.headlines

                    DSText {
                        required property string modelData
                        width: parent ? parent.width : 0
                        wrapMode: Text.WordWrap
                        text: modelData
                        size: 30
                        font.family: DS.displayFamily
                        font.weight: Font.DemiBold
                    }
                }
            }
        }

        Item { width: 1; height: 8 }

        DSText {
            width: Math.min(parent.width, 440)
            wrapMode: Text.WordWrap
            text: root.view.description
            size: 14
            color: DS.grey500
        }

        Item { width: 1; height: 26 + Math.max(0, measures.height - headline.height) }

        ActivateButton {
            view: root.view
        }

        DSText {
            objectName: "messageLine"
            visible: text.length > 0
            width: Math.min(parent.width, 440)
            topPadding: 10
            wrapMode: Text.Wrap
            text: root.view.message
            size: 13
            color: root.view.messageColor
        }

        Item { width: 1; height: 26 }

        Row {
            objectName: "meter"
            height: 44
            spacing: 4

            Repeater {
                model: 18
                onItemAdded: (index, item) => {
                    item.index = index;
                    item.active = Qt.binding(() => root.view.meterActive);
                    item.level = Qt.binding(() => root.view.level);
                }

                MeterBar {
                    anchors.bottom: parent.bottom
                }
            }
        }

        Item { width: 1; height: 16 }

        FiguresRow {
            view: root.view
            width: parent.width
        }
    }

    Column {
        id: cards
        x: 44
        y: root.height - 30 - height
        width: parent.width - 88
        spacing: 10

        MicrophoneCard {
            view: root.view
            width: parent.width
        }

        CameraCard {
            view: root.view
            width: parent.width
        }

        DemoRow {
            view: root.view
            width: parent.width
        }

        DemoCard {
            view: root.view
            width: parent.width
            visible: root.view.demoCardShown
        }
    }
}
