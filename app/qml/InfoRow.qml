import QtQuick
import Vantorelle.Design

// A status row of the widget: the label on the left, the value on the right in its colour.
Item {
    id: root

    property string label
    property string value
    property color valueColor: DS.ink
    property bool italic: false
    default property alias valueItem: custom.data

    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight, custom.childrenRect.height)

    DSText {
        id: labelText
        objectName: "infoLabel"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.width * 0.6)
        elide: Text.ElideRight
        text: root.label
        size: 13
        color: DS.grey500
    }

    DSText {
        id: valueText
        objectName: "infoValue"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: custom.children.length === 0
        // A long value (a voice's name as the user gave it) is elided beside its label rather than run over it.
        width: Math.min(implicitWidth, Math.max(0, root.width - labelText.width - 12))
        elide: Text.ElideRight
        text: root.value
        size: 13
        color: root.valueColor
        font.italic: root.italic
    }

    Item {
        id: custom
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
