import QtQuick
import Vantorelle.Design

// A button that is only its text ("Remove", "Cancel"): no outline and no wash, the pointing hand over it.
Item {
    id: root

    property alias text: label.text
    property alias size: label.size
    property alias color: label.color

    signal clicked

    // Hidden or disabled under the pointer, the button hands the cursor back at once.
    onVisibleChanged: if (!visible && hover.hovered) DS.refreshCursor(root, hover.point.scenePosition)
    onEnabledChanged: if (!enabled && hover.hovered) DS.refreshCursor(root, hover.point.scenePosition)

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    DSText {
        id: label
        objectName: "plainButtonLabel"
        anchors.centerIn: parent
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }

    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: root.clicked()
    }
}
