import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// The right-hand column: the microphone to speak into, who listens, the engine choice with the live-demo link, the
// last real-time factor and the engine's log.
Column {
    id: root

    required property LiveView view

    topPadding: 38
    leftPadding: 40
    rightPadding: 40
    bottomPadding: 30

    readonly property real innerWidth: width - leftPadding - rightPadding

    Kicker {
        text: root.view.inputKicker
        color: DS.grey500
    }

    Item { width: 1; height: 14 }

    InputList {
        view: root.view
        width: root.innerWidth
    }

    Item { width: 1; height: 30 }

    Kicker {
        text: root.view.listenersKicker
        color: DS.grey500
    }

    Item { width: 1; height: 14 }

    ListenerList {
        view: root.view
        width: root.innerWidth
    }

    Item { width: 1; height: 30 }

    Kicker {
        text: root.view.engineKicker
        color: DS.grey500
    }

    Item { width: 1; height: 6 }

    EngineNote {
        view: root.view
        width: root.innerWidth
    }

    Item { width: 1; height: 12 }

    EngineChoice {
        view: root.view
        width: root.innerWidth
    }
}
