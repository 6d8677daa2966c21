import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Guide

// The guide: the voice and camera checklists, the notes on video and on hearing yourself, the apps listening now,
// the privacy statement and the call apps, in one column that scrolls as a whole.
Item {
    id: root

    readonly property GuideView view: guideView

    GuideView {
        id: guideView
        engine: Environment.engine
    }

    Flickable {
        id: scroller
        objectName: "guideScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 38 + 30
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: DSScrollBar {}

        ColumnLayout {
            id: column
            x: 44
            y: 38
            width: scroller.width - 88
            spacing: 0

            Kicker {
                text: guideView.kicker
                color: DS.teal700
            }

            DSText {
                Layout.topMargin: 6
                Layout.fillWidth: true
                text: guideView.title
                size: 30
                wrapMode: Text.WordWrap
                font.family: DS.displayFamily
                font.weight: Font.DemiBold
            }

            DSText {
                Layout.topMargin: 8
                Layout.fillWidth: true
                Layout.maximumWidth: 620
                text: guideView.intro
                size: 14
                color: DS.grey500
                wrapMode: Text.WordWrap
            }

            ColumnLayout {
                objectName: "voiceSteps"
                Layout.topMargin: 28
                Layout.fillWidth: true
                spacing: 20

                Repeater {
                    model: guideView.voiceSteps

                    GuideStep {
                        Layout.fillWidth: true
                        Layout.maximumWidth: 620
                    }
                }
            }

            Kicker {
                Layout.topMargin: 34
                text: guideView.videoKicker
                color: DS.grey500
            }

            DSText {
                Layout.topMargin: 10
                Layout.fillWidth: true
                Layout.maximumWidth: 560
                text: guideView.videoText
                size: 14
                color: DS.grey500
                wrapMode: Text.WordWrap
            }

            ColumnLayout {
                objectName: "cameraSteps"
                Layout.topMargin: 14
                Layout.fillWidth: true
                spacing: 14

                Repeater {
                    model: guideView.cameraSteps

                    GuideStep {
                        Layout.fillWidth: true
                        Layout.maximumWidth: 620
                    }
                }
            }

            DSHover {
                objectName: "settingsButton"
                Layout.topMargin: 12
                visible: guideView.showsSettingsButton
                tint: DS.accent
                strength: 0.06
                radius: DS.radius
                onClicked: guideView.openSettings()

                Item {
                    implicitWidth: settingsLabel.implicitWidth + 24
                    implicitHeight: settingsLabel.implicitHeight + 10
                    width: implicitWidth
                    height: implicitHeight

                    DSText {
                        id: settingsLabel
                        anchors.centerIn: parent
                        text: guideView.settingsButtonLabel
                        size: 12.5
                        color: DS.teal800
                    }

                    Rectangle {
                        anchors.fill: parent
                        radius: DS.radius
                        color: "transparent"
                        border.color: DS.teal300
                        border.width: 1
                    }
                }
            }

            // What came of the set-up button, here on the guide as on the Live screen's camera card.
            DSText {
                objectName: "setUpOutcome"
                Layout.topMargin: 8
                Layout.fillWidth: true
                Layout.maximumWidth: 620
                visible: text.length > 0
                text: guideView.setUpOutcome
                textFormat: Text.PlainText
                size: 12.5
                color: DS.grey600
                wrapMode: Text.WordWrap
            }

            // The command whole on one line, selectable, and copied in one click.
            RowLayout {
                objectName: "setUpCommandRow"
                Layout.topMargin: 4
                visible: guideView.setUpCommand.length > 0
                spacing: 8

                TextEdit {
                    id: setUpCommand
                    objectName: "setUpCommand"
                    text: guideView.setUpCommand
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    readOnly: true
                    selectByMouse: true
                    font.family: DS.monospaceFamily
                    font.pixelSize: 12
                    color: DS.ink
                    selectionColor: DS.teal300
                }

                DSHover {
                    id: copyCommand
                    objectName: "copySetUpCommand"
                    tint: DS.accent
                    strength: 0.06
                    radius: DS.radius
                    onClicked: guideView.copyToClipboard(guideView.setUpCommand)

                    DSButtonLabel {
                        text: "Copy"
                    }
                }
            }

            Kicker {
                Layout.topMargin: 34
                text: guideView.markerKicker
                color: DS.grey500
            }

            DSText {
                Layout.topMargin: 10
                Layout.fillWidth: true
                Layout.maximumWidth: 620
                text: guideView.markerText
                size: 14
                color: DS.grey500
                wrapMode: Text.WordWrap
            }

            Kicker {
                Layout.topMargin: 34
                text: guideView.hearingKicker
                color: DS.grey500
            }

            DSText {
                Layout.topMargin: 10
                Layout.fillWidth: true
                Layout.maximumWidth: 560
                text: guideView.hearingText
                size: 14
                color: DS.grey500
                wrapMode: Text.WordWrap
            }

            DSText {
                objectName: "listeningLine"
                Layout.topMargin: 18
                Layout.fillWidth: true
                visible: guideView.showsListeningLine
                text: guideView.listeningLine
                size: 13
                color: DS.teal700
                wrapMode: Text.Wrap
            }

            Kicker {
                Layout.topMargin: 34
                text: guideView.privacyKicker
                color: DS.grey500
            }

            ColumnLayout {
                Layout.topMargin: 10
                Layout.fillWidth: true
                Layout.maximumWidth: 620
                spacing: 12

                Repeater {
                    model: guideView.privacyParagraphs

                    PrivacyParagraph {
                        required property var modelData
                        Layout.fillWidth: true
                        title: modelData.title
                        text: modelData.text
                    }
                }
            }

            Kicker {
                Layout.topMargin: 34
                text: guideView.callAppKicker
                color: DS.grey500
            }

            Column {
                objectName: "callApps"
                Layout.topMargin: 10
                Layout.preferredWidth: Math.min(640, column.width)

                DSDivider {
                    width: parent.width
                }

                Repeater {
                    model: guideView.callApps

                    CallAppRow {
                        width: parent ? parent.width : 0
                    }
                }
            }
        }
    }
}
