import QtQuick
import Vantorelle.Design

// A soft accent glow around its parent's rounded rectangle, made of outlines that grow fainter outwards (about 10
// points): no shader effect, so the software renderer draws it too. `strength` is its opacity; 0 draws nothing.
Item {
    id: root

    property real strength: 0

    visible: strength > 0

    Repeater {
        model: 5
        onItemAdded: (index, item) => item.opacity = Qt.binding(() => root.strength * (5 - index) / 10)

        Rectangle {
            required property int index
            readonly property real spread: 2 * (index + 1)
            x: -spread
            y: -spread
            width: parent.width + 2 * spread
            height: parent.height + 2 * spread
            radius: DS.radius + spread
            color: "transparent"
            border.color: DS.accent
            border.width: 2
        }
    }
}
