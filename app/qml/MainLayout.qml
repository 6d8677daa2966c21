import QtQuick
import Vantorelle.Design
import Vantorelle.App

// The sidebar, a hairline, and the chosen section's screen filling the rest; the install question over it.
Item {
    id: root

    required property ContentView view

    Sidebar {
        id: sidebar
        objectName: "sidebar"
        view: root.view
        width: 200
        height: parent.height
    }

    DSDivider {
        id: divider
        objectName: "sidebarDivider"
        vertical: true
        x: sidebar.width
        width: 1
        height: parent.height
    }

    // A new screen object each time the section changes: a screen's own state lasts only while it is shown.
    Loader {
        objectName: "detailSlot"
        x: divider.x + divider.width
        width: parent.width - x
        height: parent.height
        source: root.view.detailSource
    }

    DSAlert {
        id: installAlert
        objectName: "installAlert"
        title: root.view.alertTitle
        message: root.view.alertMessage
        buttons: [root.view.installButton, root.view.laterButton]
        onChosen: index => index === 0 ? root.view.install() : root.view.later()
        onDismissed: root.view.later()
        Component.onCompleted: if (root.view.showInstallPrompt) open()
    }

    Connections {
        target: root.view
        function onShowInstallPromptChanged() {
            if (root.view.showInstallPrompt)
                installAlert.open();
            else
                installAlert.close();
        }
    }
}
