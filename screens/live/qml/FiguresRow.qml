import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// Latency, Signal and the voice picker. Each figure keeps room for its widest value, so nothing beside it moves when
// the engine goes live. The picker stands beside the figures when the column has room for it (or 200 of it);
// otherwise it takes a line of its own under them, so a short voice name always shows whole. A longer name is
// elided, and the picker never reaches past the column.
Item {
    id: root

    required property LiveView view

    readonly property real gap: 16
    readonly property real latencyRoom: Math.max(latency.implicitWidth, latencyWidest.implicitWidth)
    readonly property real signalRoom: Math.max(signal.implicitWidth, signalWidest.implicitWidth)
    readonly property real figuresWidth: latencyRoom + gap + signalRoom
    readonly property bool stacked: root.width < figuresWidth + gap + Math.min(picker.naturalWidth, 200)

    implicitHeight: stacked ? row.height + 14 + speaking.implicitHeight
                            : Math.max(row.height, speaking.implicitHeight)

    // The widest values, measured in the figures' own type and never shown.
    Row {
        opacity: 0
        Figure { id: latencyWidest; label: root.view.latencyLabel; value: root.view.latencyWidest }
        Figure { id: signalWidest; label: root.view.signalLabel; value: root.view.signalWidest }
    }

    Row {
        id: row
        y: root.stacked ? 0 : (root.implicitHeight - height) / 2
        spacing: root.gap

        Figure {
            id: latency
            objectName: "latencyFigure"
            width: root.latencyRoom
            label: root.view.latencyLabel
            value: root.view.latencyText
        }

        Figure {
            id: signal
            objectName: "signalFigure"
            width: root.signalRoom
            label: root.view.signalLabel
            value: root.view.signalText
        }
    }

    Column {
        id: speaking
        x: root.stacked ? 0 : root.figuresWidth + root.gap
        y: root.stacked ? row.height + 14 : (root.implicitHeight - implicitHeight) / 2
        spacing: 6

        Kicker {
            text: root.view.speakingAsLabel
            color: DS.grey500
        }

        VoicePicker {
            id: picker
            maxWidth: Math.max(0, root.width - speaking.x)
            // The open list stays inside the row, which stays inside the column.
            listLeft: -speaking.x
            listRight: root.width - speaking.x
        }
    }
}
