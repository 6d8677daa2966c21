import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// The programs that record from the virtual microphone, one row each between hairlines, or one row saying none does.
Column {
    id: root

    required property LiveView view

    DSDivider {
        width: root.width
    }

    Repeater {
        model: root.view.listenerRows
        onItemAdded: (index, item) => item.hint = Qt.binding(() => root.view.listeningText)

        ListenerRow {
            required property string modelData
            objectName: "listenerRow"
            width: parent.width
            name: modelData
            hintColor: DS.teal700
        }
    }

    ListenerRow {
        objectName: "noListenerRow"
        visible: root.view.listenerRows.length === 0
        width: root.width
        name: root.view.noListenersText
        nameColor: DS.grey500
        hint: root.view.listenerHint
        hintColor: DS.grey400
    }
}
