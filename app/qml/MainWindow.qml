import QtQuick
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.App

// The main window: paper until the account state is known, then the sign-in screen or the main layout.
Window {
    id: window

    readonly property ContentView view: contentView

    title: "Vantorelle"
    width: 1000
    height: 660
    minimumWidth: 1000
    minimumHeight: 660
    color: DS.paper

    ContentView {
        id: contentView
        engine: Environment.engine
        auth: Environment.auth
    }

    Loader {
        objectName: "signInSlot"
        anchors.fill: parent
        active: contentView.showsSignIn
        source: contentView.signInSource
    }

    // A new main layout each time it appears; it is handed this window's ContentView when it is made.
    Loader {
        id: mainLayoutSlot
        objectName: "mainLayoutSlot"
        anchors.fill: parent
        active: contentView.showsMainLayout
        Component.onCompleted: setSource(Qt.resolvedUrl("MainLayout.qml"), { view: contentView })
    }
}
