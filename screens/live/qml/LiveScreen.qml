import QtQuick
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Live

// The Live screen: the main column, a hairline, the side column 430 wide; each scrolls on its own, and only when its
// content is taller than the window. The live-demo warning comes over it when the view asks for it.
Item {
    id: root

    LiveView {
        id: view
        objectName: "liveView"
        engine: Environment.engine
    }

    ScrollArea {
        id: main
        objectName: "mainColumn"
        width: parent.width - side.width - divider.width
        height: parent.height
        contentHeight: Math.max(height, column.naturalHeight)

        MainColumn {
            id: column
            view: view
            width: main.width
            height: main.contentHeight
        }
    }

    DSDivider {
        id: divider
        vertical: true
        x: main.width
        width: 1
        height: parent.height
    }

    ScrollArea {
        id: side
        objectName: "sideColumn"
        x: divider.x + divider.width
        width: 430
        height: parent.height
        contentHeight: sideColumn.implicitHeight

        SideColumn {
            id: sideColumn
            view: view
            width: side.width
        }
    }

    DemoWarningSheet {
        view: view
    }
}
