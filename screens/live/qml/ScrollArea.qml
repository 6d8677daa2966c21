import QtQuick
import Vantorelle.Design

// A vertical scroll view that clips its content and scrolls (wheel, drag, its indicator) when, and only when, the
// content is taller than the view; the indicator shows only then.
Item {
    id: root

    default property alias content: flick.flickableData
    property alias contentHeight: flick.contentHeight
    property alias contentY: flick.contentY
    readonly property bool scrolls: flick.contentHeight > height + 0.5

    Flickable {
        id: flick
        objectName: "flick"
        anchors.fill: parent
        clip: true
        contentWidth: width
        interactive: root.scrolls
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        pixelAligned: true
    }

    Rectangle {
        objectName: "scrollIndicator"
        visible: root.scrolls
        x: root.width - width - 2
        width: 5
        radius: 2.5
        color: DS.alpha(DS.ink, 0.28)
        height: Math.max(24, root.height * root.height / Math.max(1, flick.contentHeight))
        y: flick.contentHeight > root.height
           ? flick.contentY / (flick.contentHeight - root.height) * (root.height - height) : 0
    }
}
