import QtQuick
import QtQuick.Layouts
import Vantorelle.Design

// One setting: its title and caption, and the switch at the right, at most 560 wide. The switch shows `checked` and
// reports a flip through `toggled`; what the flip does is the screen's to decide.
Item {
    id: root

    property string title
    property string caption
    property bool checked

    signal toggled(bool on)

    implicitHeight: row.implicitHeight
    Layout.maximumWidth: 560

    RowLayout {
        id: row
        width: root.width
        spacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            DSText {
                Layout.fillWidth: true
                text: root.title
                size: 14
                wrapMode: Text.WordWrap
            }

            DSText {
                Layout.fillWidth: true
                text: root.caption
                size: 12
                color: DS.grey500
                wrapMode: Text.WordWrap
            }
        }

        SettingSwitch {
            objectName: "switch"
            Layout.alignment: Qt.AlignTop
            checked: root.checked
            onToggled: on => root.toggled(on)
        }
    }
}
