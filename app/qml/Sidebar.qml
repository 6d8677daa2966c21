import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.App

// The product name, one row per section, and the privacy line at the bottom, on the shaded surface.
Rectangle {
    id: root

    required property ContentView view

    color: DS.alpha(DS.paperShade, 0.6)

    ColumnLayout {
        anchors.fill: parent
        spacing: 2

        DSText {
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 14
            Layout.bottomMargin: 12
            text: root.view.productName
            size: 20
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
        }

        Repeater {
            model: root.view.rows

            SidebarRow {
                required property var modelData
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                row: modelData
                onClicked: modelData.choose()
            }
        }

        Item {
            Layout.fillHeight: true
        }

        DSText {
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.bottomMargin: 16
            text: root.view.footer
            size: 11
            color: DS.grey400
        }
    }
}
