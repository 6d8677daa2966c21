import QtQuick

// Pulses its content while `active`: from full opacity to 0.25 and back, 0.8 seconds each way, for as long as it
// stays active; turned off, the content returns to full opacity and stays there.
Item {
    id: root

    property bool active
    default property alias content: holder.data
    readonly property real contentOpacity: holder.opacity

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    onActiveChanged: if (!active) settle.restart()

    Item {
        id: holder
        anchors.fill: parent

        SequentialAnimation on opacity {
            running: root.active
            loops: Animation.Infinite
            NumberAnimation { to: 0.25; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1; duration: 800; easing.type: Easing.InOutQuad }
        }
    }

    NumberAnimation {
        id: settle
        target: holder
        property: "opacity"
        to: 1
        duration: 250
        easing.type: Easing.InOutQuad
    }
}
