import QtQuick
import Vantorelle.Design

// A row of the listener list and the hairline under it: a name on the left, a short note on the right.
Item {
    id: root

    property string name
    property color nameColor: DS.ink
    property string hint
    property color hintColor: DS.grey500

    implicitHeight: Math.max(50, Math.max(nameText.implicitHeight, hintText.implicitHeight) + 16) + 1

    DSText {
        id: nameText
        objectName: "listenerName"
        x: 4
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 8 - hintText.implicitWidth - 12
        wrapMode: Text.Wrap
        text: root.name
        size: 14
        color: root.nameColor
    }

    DSText {
        id: hintText
        objectName: "listenerHint"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        text: root.hint
        size: 12.5
        color: root.hintColor
    }

    DSDivider {
        anchors.bottom: parent.bottom
        width: parent.width
    }
}
