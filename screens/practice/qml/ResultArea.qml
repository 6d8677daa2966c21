import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Practice

// The scored take: the score, how many listeners it rests on, the two listener cards, the tip, the two playback
// buttons with their error line, and "Try again" beside "Next sentence" or "Finish".
ColumnLayout {
    id: root

    required property PracticeView view
    // "Try again" beside "Next sentence" or "Finish": the screen brings them into view when the result appears.
    readonly property alias actions: actionsRow

    spacing: 0

    // The score and "Intelligible" side by side, on one baseline.
    Item {
        implicitWidth: takeScore.implicitWidth + 14 + intelligible.implicitWidth
        implicitHeight: takeScore.implicitHeight

        MonospacedDigits {
            id: takeScore
            objectName: "takeScore"
            text: root.view.scoreText
            color: DS.ink
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
            font.pointSize: DS.pt(54)
        }

        Kicker {
            id: intelligible
            x: takeScore.implicitWidth + 14
            y: scoreMetrics.ascent - kickerMetrics.ascent
            text: root.view.intelligibleLabel
            color: DS.teal700
        }

        FontMetrics {
            id: scoreMetrics
            font: takeScore.font
        }

        FontMetrics {
            id: kickerMetrics
            font.family: DS.systemFamily
            font.pointSize: DS.pt(11)
        }
    }

    DSText {
        objectName: "summary"
        Layout.fillWidth: true
        Layout.topMargin: 2
        text: root.view.summary
        size: 12
        color: DS.grey400
        wrapMode: Text.WordWrap
    }

    Kicker {
        Layout.topMargin: 18
        Layout.bottomMargin: 8
        text: root.view.heardKicker
        color: DS.grey500
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.maximumWidth: 520
        Layout.alignment: Qt.AlignHCenter
        spacing: 10

        ListenerCardView {
            objectName: "localCard"
            Layout.fillWidth: true
            card: root.view.localCard
        }

        ListenerCardView {
            objectName: "systemCard"
            Layout.fillWidth: true
            card: root.view.systemCard
        }
    }

    DSText {
        objectName: "tip"
        Layout.fillWidth: true
        Layout.maximumWidth: 480
        Layout.topMargin: 12
        text: root.view.tip
        size: 13
        color: DS.grey500
        wrapMode: Text.WordWrap
    }

    Kicker {
        Layout.topMargin: 20
        Layout.bottomMargin: 8
        text: root.view.hearKicker
        color: DS.grey500
    }

    // Side by side when the column has room, one under the other when it has not.
    Flow {
        Layout.fillWidth: true
        spacing: 10

        PlaybackButtonView {
            objectName: "rawButton"
            button: root.view.rawButton
            onClicked: root.view.playRaw()
        }

        PlaybackButtonView {
            objectName: "convertedButton"
            button: root.view.convertedButton
            onClicked: root.view.playConverted()
        }
    }

    // Room for two lines of the error is kept whether or not one shows, so that an error appearing under the
    // playback buttons does not push "Try again" and "Next sentence" from under the pointer.
    Item {
        objectName: "playbackErrorRoom"
        Layout.fillWidth: true
        Layout.topMargin: 6
        implicitHeight: Math.max(2 * errorMetrics.height, playbackError.visible ? playbackError.implicitHeight : 0)

        DSText {
            id: playbackError
            objectName: "playbackError"
            width: parent.width
            visible: root.view.playbackError.length > 0
            text: root.view.playbackError
            size: 12
            color: DS.teal700
            wrapMode: Text.Wrap
        }

        FontMetrics {
            id: errorMetrics
            font: playbackError.font
        }
    }

    RowLayout {
        id: actionsRow
        objectName: "resultActions"
        Layout.topMargin: 12
        spacing: 12

        DSHover {
            objectName: "tryAgainButton"
            tint: DS.ink
            strength: 0.04
            radius: DS.radius
            onClicked: root.view.tryAgain()

            DSSecondaryButtonLabel {
                text: root.view.tryAgainLabel
                minimumHeight: 46
                padding: 22
            }
        }

        DSHover {
            objectName: "nextButton"
            tint: DS.accent
            strength: 0.06
            radius: DS.radius
            onClicked: root.view.advance()

            Item {
                implicitWidth: nextLabel.implicitWidth + 44
                implicitHeight: Math.max(46, nextLabel.implicitHeight)

                DSText {
                    id: nextLabel
                    anchors.centerIn: parent
                    text: root.view.nextLabel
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
