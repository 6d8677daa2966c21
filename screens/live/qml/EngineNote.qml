import QtQuick
import Vantorelle.Design
import Vantorelle.Live

// Why there are two engines, and the link that turns the live demo on or off to hear them (and spotlights the demo
// row while the pointer rests on it, and for a moment after each click).
Column {
    id: root

    required property LiveView view

    spacing: 6

    DSText {
        width: root.width
        wrapMode: Text.Wrap
        text: root.view.engineNote
        size: 12.5
        color: DS.grey500
    }

    Item {
        objectName: "demoLink"
        width: link.implicitWidth
        height: link.implicitHeight

        Row {
            id: link
            spacing: 5

            DSSymbol {
                objectName: "demoLinkSymbol"
                anchors.verticalCenter: parent.verticalCenter
                width: 13
                height: 13
                name: root.view.linkSymbol
                size: 11
                color: DS.teal800
            }

            DSText {
                objectName: "demoLinkText"
                anchors.verticalCenter: parent.verticalCenter
                text: root.view.linkText
                size: 12.5
                color: DS.teal800
                font.underline: root.view.linkUnderlined
            }
        }

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
            onHoveredChanged: root.view.demoLinkHover = hovered
        }

        TapHandler {
            onTapped: root.view.demoLinkTapped()
        }
    }
}
