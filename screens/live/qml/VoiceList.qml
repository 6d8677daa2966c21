import QtQuick
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Live

// The voice bank under the picker, while the picker is open: one row per voice, the active one marked. A click
// outside the picker or Escape closes it.
T.Popup {
    id: root

    required property VoiceDropdown picker
    // Where the arrow on the list's top edge points, in the list's coordinates.
    property real arrowX: width / 2

    objectName: "voiceList"
    width: 230
    implicitHeight: contentHeight + topPadding + bottomPadding
    topPadding: 5
    bottomPadding: 5
    leftPadding: 0
    rightPadding: 0
    focus: true
    closePolicy: T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnEscape

    onClosed: picker.open = false

    Connections {
        target: root.picker
        function onOpenChanged() {
            if (root.picker.open)
                root.open();
            else
                root.close();
        }
    }

    background: Item {
        // The arrow on the picker's bottom edge, then the list's body over its lower half.
        Rectangle {
            x: root.arrowX - width / 2
            y: -5
            width: 11
            height: 11
            rotation: 45
            color: DS.paper
            border.color: DS.hairline
            border.width: 1
        }

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: DS.paper
            border.color: DS.hairline
            border.width: 1
        }

        Rectangle {
            x: root.arrowX - width / 2
            y: 1
            width: 14
            height: 6
            color: DS.paper
        }
    }

    Column {
        width: root.availableWidth

        Repeater {
            model: root.picker.rows
            onItemAdded: (index, item) => item.chosen.connect(root.picker.choose)

            VoiceRow {
                required property var modelData
                width: parent.width
                row: modelData
            }
        }
    }
}
