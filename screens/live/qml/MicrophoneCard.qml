import QtQuick
import Vantorelle.Live

// The virtual microphone's card: a click anywhere on it (but on Update) installs it or has the sound server load it
// again; Update installs the shipped definition over an outdated one.
LiveCard {
    id: root

    required property LiveView view

    objectName: "microphoneCard"
    card: view.microphoneCard
    tappable: true
    onTapped: view.microphoneRowTapped()

    CardBadge {
        objectName: "microphoneBadge"
        visible: root.card.button.length === 0
        text: root.card.badge
    }

    CardButton {
        objectName: "updateButton"
        visible: root.card.button.length > 0
        text: root.card.button
        onClicked: root.view.updateMicrophone()
    }
}
