import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// One row per microphone of the sound server, between hairlines; the chosen one (or the first, when none was chosen)
// carries the mark. A click chooses the microphone: at once while live, else for the next start.
Column {
    id: root

    required property LiveView view

    DSDivider {
        width: root.width
    }

    Repeater {
        model: root.view.inputRows
        onItemAdded: (index, item) => item.chosen.connect(root.view.chooseInput)

        InputRow {
            required property var modelData
            width: parent.width
            row: modelData
        }
    }
}
