import QtQuick
import Vantorelle.Design

// A link to a page outside the program, opened with the desktop's handler. An address that is not well formed
// shows nothing and opens nothing.
Item {
    id: root

    property string label
    property string url
    readonly property bool hovered: hover.hovered

    visible: DS.isLinkAddress(url)
    // Hidden under the pointer, the link hands the cursor back at once.
    onVisibleChanged: if (!visible && hover.hovered) DS.refreshCursor(root, hover.point.scenePosition)
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        spacing: 3

        DSText {
            objectName: "linkLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            size: 12
            font.underline: true
            color: DS.helpLinkColor(root.hovered)
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }

        DSSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "arrow.up.right"
            size: 8.5
            color: DS.helpLinkColor(root.hovered)
        }
    }

    HoverHandler {
        id: hover
        enabled: root.visible
        cursorShape: Qt.PointingHandCursor
    }

    TapHandler {
        enabled: root.visible
        onTapped: DS.openLink(root.url)
    }
}
