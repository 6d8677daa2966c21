import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// The two engines side by side (usable only while the engine is stopped), the last real-time factor, and the log.
Column {
    id: root

    required property LiveView view

    spacing: 10

    Row {
        width: root.width
        spacing: 10

        Repeater {
            model: root.view.engineOptions
            onItemAdded: (index, item) => item.clicked.connect(() => root.view.chooseEngine(index))

            EngineOption {
                required property var modelData
                required property int index
                objectName: "engineOption" + index
                width: (parent.width - 10) / 2
                option: modelData
            }
        }
    }

    DSText {
        objectName: "rtfLine"
        visible: text.length > 0
        text: root.view.rtfLine
        size: 11
        color: DS.grey500
        font.family: DS.monospaceFamily
    }

    EngineLog {
        view: root.view
        width: root.width
    }
}
