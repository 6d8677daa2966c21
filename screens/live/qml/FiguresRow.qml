import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// Latency, Signal and the voice picker side by side. The gaps give way on a narrow column, down to 16 points; then the
// picker gives way, eliding a long voice name, so it never reaches past the column.
Item {
    id: root

    required property LiveView view

    implicitHeight: Math.max(latency.implicitHeight, signal.implicitHeight, speaking.implicitHeight)

    Row {
        id: row
        readonly property real content: latency.implicitWidth + signal.implicitWidth + speaking.implicitWidth
        spacing: Math.max(16, Math.min(44, (root.width - content) / 2))

        Figure {
            id: latency
            objectName: "latencyFigure"
            anchors.verticalCenter: parent.verticalCenter
            label: root.view.latencyLabel
            value: root.view.latencyText
        }

        Figure {
            id: signal
            objectName: "signalFigure"
            anchors.verticalCenter: parent.verticalCenter
            label: root.view.signalLabel
            value: root.view.signalText
        }

        Column {
            id: speaking
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6

            Kicker {
                text: root.view.speakingAsLabel
                color: DS.grey500
            }

            VoicePicker {
                maxWidth: Math.max(0, root.width - latency.implicitWidth - signal.implicitWidth - 2 * 16)
            }
        }
    }
}
