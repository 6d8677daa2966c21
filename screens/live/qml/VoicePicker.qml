import QtQuick
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Live

// The voice the engine loads at its next start; a click opens the voice bank below it (only while the engine is
// stopped). A choice, a click outside or Escape closes the list.
DSHover {
    id: root

    // The widest the control may be: a long voice name is elided so the chevron stays inside the column.
    property real maxWidth: Infinity
    // How far the open list may reach, in the picker's own coordinates.
    property real listLeft: -Infinity
    property real listRight: Infinity
    // As wide as the control would be with nothing elided.
    readonly property real naturalWidth: voiceText.implicitWidth + label.spacing + chevron.width + 24

    objectName: "voicePicker"
    tint: DS.accent
    strength: 0.06
    radius: DS.radius
    enabled: picker.enabled
    opacity: picker.opacity
    onClicked: picker.toggle()

    VoiceDropdown {
        id: picker
        objectName: "voiceDropdown"
        engine: Environment.engine
    }

    Rectangle {
        implicitWidth: Math.min(label.implicitWidth + 24, root.maxWidth)
        implicitHeight: label.implicitHeight + 10
        width: implicitWidth
        height: implicitHeight
        radius: DS.radius
        color: picker.fill
        border.color: picker.stroke
        border.width: 1

        Row {
            id: label
            anchors.centerIn: parent
            spacing: 9

            DSText {
                id: voiceText
                objectName: "voiceText"
                anchors.verticalCenter: parent.verticalCenter
                // What the outline leaves beside the padding, the gap and the chevron.
                width: Math.min(implicitWidth, Math.max(0, root.maxWidth - 24 - label.spacing - chevron.width))
                elide: Text.ElideRight
                text: picker.text
                size: 17
                color: DS.teal800
                font.italic: true
            }

            DSSymbol {
                id: chevron
                anchors.verticalCenter: parent.verticalCenter
                width: 12
                height: 12
                name: "chevron.down"
                size: 10
                color: DS.teal600
                rotation: picker.chevronRotation
                Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
            }
        }
    }

    VoiceList {
        picker: picker
        // Centred under the control unless that would run past the column; the arrow points at the control anyway.
        x: Math.max(root.listLeft, Math.min((root.width - width) / 2, root.listRight - width))
        y: root.height + 8
        arrowX: root.width / 2 - x
    }
}
