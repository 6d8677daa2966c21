import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Practice

// One listener's card: its name and info button (the explanation opens inside the card), the score once it is done;
// below, by the listener's state, a spinner and its pending label, "Not available for this take", or the heard words.
Item {
    id: root

    required property ListenerCard card

    implicitHeight: column.implicitHeight + 20

    Rectangle {
        anchors.fill: parent
        radius: DS.radius
        color: "transparent"
        border.color: DS.hairline
        border.width: 1
    }

    ColumnLayout {
        id: column
        x: 14
        y: 10
        width: root.width - 28
        spacing: 6

        // The header, and under it the explanation. Opening and closing it, and the info symbol's colour change, run
        // together: the card makes room for the box (or gives it back) while the box fades in (or out).
        Item {
            id: top
            objectName: "cardTop"
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + (6 + infoBox.implicitHeight) * reveal
            clip: reveal > 0 && reveal < 1

            // Set when the card is shown, then moved only by the animation below.
            property real reveal

            // One animation for the box and the symbol, so they start, run and end together.
            ParallelAnimation {
                id: infoAnimation
                objectName: "infoAnimation"

                NumberAnimation {
                    id: revealAnimation
                    objectName: "infoReveal"
                    target: top
                    property: "reveal"
                    duration: 180
                    easing.type: Easing.InOutQuad
                }

                ColorAnimation {
                    id: colorAnimation
                    objectName: "infoColorAnimation"
                    target: symbol
                    property: "color"
                    duration: 180
                    easing.type: Easing.InOutQuad
                }
            }

            Connections {
                target: root.card
                function onShowInfoChanged() {
                    revealAnimation.to = root.card.showInfo ? 1 : 0;
                    colorAnimation.to = root.card.infoColor;
                    infoAnimation.restart();
                }
            }

            Component.onCompleted: {
                reveal = root.card.showInfo ? 1 : 0;
                symbol.color = root.card.infoColor;
            }

            RowLayout {
                id: header
                width: parent.width
                spacing: 6

                Kicker {
                    Layout.alignment: Qt.AlignVCenter
                    text: root.card.name
                    color: DS.grey500
                }

                DSHover {
                    objectName: "infoButton"
                    Layout.alignment: Qt.AlignVCenter
                    tint: DS.accent
                    strength: 0.05
                    radius: 11
                    onClicked: root.card.toggleInfo()

                    Item {
                        implicitWidth: 22
                        implicitHeight: 22

                        DSSymbol {
                            id: symbol
                            objectName: "infoSymbol"
                            anchors.centerIn: parent
                            width: 13
                            height: 13
                            name: "info.circle"
                            size: 12
                        }
                    }
                }

                Item { Layout.fillWidth: true }

                MonospacedDigits {
                    objectName: "cardScore"
                    Layout.alignment: Qt.AlignVCenter
                    visible: root.card.done
                    text: root.card.scoreText
                    color: DS.ink
                    font.family: DS.displayFamily
                    font.weight: Font.DemiBold
                    font.pointSize: DS.pt(20)
                }
            }

            Rectangle {
                id: infoBox
                objectName: "infoBox"
                y: header.height + 6
                width: parent.width
                visible: top.reveal > 0
                opacity: top.reveal
                implicitHeight: infoText.implicitHeight + 16
                radius: DS.radius
                color: DS.alpha(DS.accent, 0.05)
                border.color: DS.teal200
                border.width: 1

                DSText {
                    id: infoText
                    x: 10
                    y: 8
                    width: parent.width - 20
                    text: root.card.info
                    size: 12.5
                    color: DS.teal800
                    wrapMode: Text.WordWrap
                }
            }
        }

        RowLayout {
            objectName: "pendingRow"
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            Layout.fillWidth: true
            visible: root.card.pending
            spacing: 8

            SmallSpinner {
                color: DS.grey500
            }

            DSText {
                objectName: "pendingLabel"
                Layout.fillWidth: true
                text: root.card.pendingLabel
                size: 13
                color: DS.grey500
                wrapMode: Text.WordWrap
            }
        }

        DSText {
            objectName: "failedText"
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            visible: root.card.failed
            text: root.card.failedText
            size: 13
            color: DS.grey500
        }

        HeardWords {
            objectName: "heardWords"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: root.card.done
            card: root.card
        }
    }
}
