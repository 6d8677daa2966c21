import QtQuick
import Vantorelle.Design

// One bar of the input-level meter: its own fixed height, rising from its bottom edge with the level.
Item {
    id: root

    property int index
    property bool active
    property real level
    readonly property real barScale: stretch.yScale

    implicitWidth: 6
    implicitHeight: DS.meterBarHeight(index)

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: DS.teal300
        transform: Scale {
            id: stretch
            origin.y: root.height
            yScale: DS.meterBarScale(root.index, root.active, root.level)
            Behavior on yScale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
}
