import QtQuick
import QtQuick.Shapes

// The small busy indicator: three quarters of a thin ring, turning once a second while it shows.
Item {
    id: root

    property color color: "black"

    implicitWidth: 14
    implicitHeight: 14

    Shape {
        anchors.fill: parent

        ShapePath {
            strokeColor: root.color
            strokeWidth: 1.6
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap

            PathAngleArc {
                centerX: root.width / 2
                centerY: root.height / 2
                radiusX: root.width / 2 - 1
                radiusY: root.height / 2 - 1
                startAngle: 0
                sweepAngle: 270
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
