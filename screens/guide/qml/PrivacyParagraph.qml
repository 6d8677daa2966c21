import QtQuick
import QtQuick.Layouts
import Vantorelle.Design

// One paragraph of the privacy statement: its title in ink above its text in grey.
ColumnLayout {
    id: root

    property string title
    property string text

    spacing: 3

    DSText {
        Layout.fillWidth: true
        text: root.title
        size: 14
        wrapMode: Text.WordWrap
    }

    DSText {
        Layout.fillWidth: true
        text: root.text
        size: 13.5
        color: DS.grey500
        wrapMode: Text.WordWrap
    }
}
