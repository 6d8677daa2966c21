import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Practice

// The left column: the introduction while no exercise runs; otherwise the header, the sentence, and by the stage
// the recording block, the scoring block or the result; the error line last.
Item {
    id: root

    required property PracticeView view
    readonly property alias resultActions: result.actions
    // Where the result (its score) begins, in the column's coordinates.
    readonly property real resultTop: column.y + result.y

    implicitHeight: column.implicitHeight + 38 + 30

    ColumnLayout {
        id: column
        x: 44
        y: 38
        width: root.width - 88
        spacing: 0

        Kicker {
            Layout.bottomMargin: 6
            text: root.view.kicker
            color: DS.teal700
        }

        // The introduction.
        DSText {
            Layout.bottomMargin: 8
            visible: root.view.showsIntro
            text: root.view.introTitle
            size: 30
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
        }

        DSText {
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.bottomMargin: 10
            visible: root.view.showsIntro
            text: root.view.introText
            size: 14
            color: DS.grey500
            wrapMode: Text.WordWrap
        }

        DSText {
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.bottomMargin: 26
            visible: root.view.showsIntro && root.view.showsContribute
            text: root.view.contributeText
            size: 13
            color: DS.grey400
            wrapMode: Text.WordWrap
        }

        DSHover {
            objectName: "beginButton"
            visible: root.view.showsIntro
            tint: DS.accent
            strength: 0.06
            radius: DS.radius
            onClicked: root.view.begin()

            Item {
                implicitWidth: beginLabel.implicitWidth + 60
                implicitHeight: Math.max(52, beginLabel.implicitHeight)

                DSText {
                    id: beginLabel
                    anchors.centerIn: parent
                    text: root.view.beginLabel
                    size: 17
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
        }

        // The exercise.
        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 20
            visible: !root.view.showsIntro

            Kicker {
                objectName: "sentenceKicker"
                Layout.alignment: Qt.AlignBaseline
                text: root.view.sentenceKicker
                color: DS.grey500
            }

            Item { Layout.fillWidth: true }

            DSHover {
                objectName: "endButton"
                tint: DS.ink
                strength: 0.05
                radius: DS.radius
                onClicked: root.view.end()

                DSText {
                    text: root.view.endLabel
                    size: 13
                    color: DS.grey500
                }
            }
        }

        DSText {
            id: sentence
            objectName: "sentence"
            Layout.fillWidth: true
            Layout.maximumWidth: 520
            Layout.bottomMargin: 30
            visible: !root.view.showsIntro
            text: root.view.sentence
            size: 28
            font.family: DS.displayFamily
            wrapMode: Text.WordWrap
            lineHeightMode: Text.FixedHeight
            lineHeight: sentenceMetrics.height + 4

            FontMetrics {
                id: sentenceMetrics
                font: sentence.font
            }
        }

        // The recording block.
        ColumnLayout {
            visible: root.view.showsRecording
            spacing: 14

            MicButton {
                view: root.view
            }

            DSText {
                objectName: "hint"
                Layout.fillWidth: true
                text: root.view.hint
                size: 13
                color: DS.grey500
                wrapMode: Text.WordWrap
            }
        }

        // The scoring block.
        ColumnLayout {
            objectName: "gradingBlock"
            Layout.fillWidth: true
            visible: root.view.showsGrading
            spacing: 8

            RowLayout {
                spacing: 12

                SmallSpinner {
                    color: DS.grey500
                }

                DSText {
                    text: root.view.gradingText
                    size: 13
                    color: DS.grey500
                }
            }

            DSText {
                objectName: "gradingNote"
                Layout.fillWidth: true
                visible: root.view.gradingNote.length > 0
                text: root.view.gradingNote
                size: 12
                color: DS.grey400
                wrapMode: Text.WordWrap
            }
        }

        ResultArea {
            id: result
            objectName: "resultArea"
            Layout.fillWidth: true
            visible: root.view.showsResult
            view: root.view
        }

        DSText {
            objectName: "errorLine"
            Layout.fillWidth: true
            Layout.topMargin: 14
            visible: root.view.errorText.length > 0
            text: root.view.errorText
            size: 12.5
            color: DS.teal700
            wrapMode: Text.Wrap
        }
    }
}
