import QtQuick
import Vantorelle.Design
import Vantorelle.Practice

// The microphone: a circle 88 across, washed teal while the user speaks, the microphone or the stop symbol in it;
// it pulses during the take, and its hover and press washes are round. Only the circle takes the pointer: a click in
// the square's corners, outside it, does nothing.
Blink {
    id: root

    required property PracticeView view

    active: view.listening

    DSHover {
        id: button
        objectName: "micButton"
        tint: DS.accent
        strength: 0.06
        radius: 44
        onClicked: root.view.micTapped()
        containmentMask: QtObject {
            function contains(point: point): bool {
                return DS.withinCircle(point, button.width);
            }
        }

        Item {
            implicitWidth: 88
            implicitHeight: 88

            Rectangle {
                anchors.fill: parent
                radius: 44
                color: root.view.micFill
            }

            Rectangle {
                anchors.fill: parent
                radius: 44
                color: "transparent"
                border.color: DS.accent
                border.width: 1.5
            }

            DSSymbol {
                objectName: "micSymbol"
                anchors.centerIn: parent
                width: 30
                height: 30
                name: root.view.micSymbol
                size: 28
                color: DS.teal800
            }
        }
    }
}
