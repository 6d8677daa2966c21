import QtQuick

// A small progress spinner: eight dots round a circle, fading behind the leading one, turning once a second.
Item {
    id: root

    property color color: "black"

    implicitWidth: 16
    implicitHeight: 16

    Item {
        id: wheel
        anchors.fill: parent

        Repeater {
            model: 8
            onItemAdded: (index, item) => item.color = Qt.binding(() => root.color)

            Rectangle {
                required property int index
                readonly property real angle: index * Math.PI / 4
                width: 3
                height: 3
                radius: 1.5
                x: parent.width / 2 - 1.5 + Math.cos(angle) * (parent.width / 2 - 2)
                y: parent.height / 2 - 1.5 + Math.sin(angle) * (parent.height / 2 - 2)
                opacity: 0.2 + 0.8 * index / 7
            }
        }

        RotationAnimation on rotation {
            running: root.visible
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
