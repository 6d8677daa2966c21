import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// The lip-sync camera's card: where the camera extension stands, and the way out of a stuck state (the desktop's
// extensions settings while it waits, Retry after a failure).
LiveCard {
    id: root

    required property LiveView view

    objectName: "cameraCard"
    card: view.cameraCard
    onCopyCommand: command => root.view.copyToClipboard(command)

    Spinner {
        visible: root.card.spinner
        color: DS.grey500
    }

    CardBadge {
        objectName: "cameraBadge"
        visible: root.card.badge.length > 0
        text: root.card.badge
    }

    CardButton {
        objectName: "cameraButton"
        visible: root.card.button.length > 0
        text: root.card.button
        onClicked: root.view.cameraButtonTapped()
    }
}
