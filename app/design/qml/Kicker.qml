import QtQuick
import Vantorelle.Design

// The small-capitals label above a field or a card: the text in upper case, the system font at 11, spaced 1.6.
Item {
    id: root

    property string text
    property color color: DS.grey500

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    DSText {
        id: label
        objectName: "kickerLabel"
        text: DS.kicker(root.text)
        color: root.color
        size: 11
        font.family: DS.systemFamily
        font.letterSpacing: 1.6
    }
}
