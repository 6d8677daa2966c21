import QtQuick
import Vantorelle.Design

// Every custom button: its label (the children, which bring their own padding, fill and outline), a wash of `tint`
// at `strength` while the pointer rests on it, a stronger one while pressed, a slight shrink while pressed, and the
// pointing hand. The cursor belongs to this item: when the button goes away under the pointer, its cursor goes too.
Item {
    id: root

    default property alias content: slot.data
    property color tint: DS.accent
    property real strength: 0.06
    property real radius: DS.radius
    readonly property bool hovered: hover.hovered
    readonly property bool pressed: tap.pressed

    signal clicked

    // Hidden or disabled under the pointer, the button hands the cursor back at once.
    onVisibleChanged: if (!visible && hover.hovered) DS.refreshCursor(root, hover.point.scenePosition)
    onEnabledChanged: if (!enabled && hover.hovered) DS.refreshCursor(root, hover.point.scenePosition)

    implicitWidth: slot.childrenRect.width
    implicitHeight: slot.childrenRect.height
    opacity: enabled ? 1 : 0.45
    scale: DS.pressScale(pressed)
    Behavior on scale { NumberAnimation { duration: 80; easing.type: Easing.OutQuad } }

    Item {
        id: slot
        anchors.fill: parent
    }

    // Neither wash takes part in hit testing: clicks reach the button underneath.
    Rectangle {
        objectName: "hoverWash"
        anchors.fill: parent
        radius: root.radius
        color: root.tint
        opacity: DS.hoverWash(root.hovered, root.pressed, root.strength)
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    Rectangle {
        objectName: "pressWash"
        anchors.fill: parent
        radius: root.radius
        color: root.tint
        opacity: DS.pressWash(root.pressed, root.strength)
        Behavior on opacity { NumberAnimation { duration: 80; easing.type: Easing.OutQuad } }
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }

    TapHandler {
        id: tap
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: root.clicked()
    }
}
