import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Voices

// The voice bank: every voice with the active one marked, removal of built voices after a question, the build card
// and what the last build left under it. The column scrolls only when it is taller than the window.
Item {
    id: root

    objectName: "voicesScreen"

    VoicesView {
        id: view
        objectName: "voicesView"
        engine: Environment.engine
    }

    Flickable {
        id: scroller
        objectName: "voicesScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 38 + 30
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 44
            y: 38
            width: scroller.width - 88
            spacing: 0

            Kicker {
                Layout.bottomMargin: 6
                text: view.kicker
                color: DS.teal700
            }

            DSText {
                Layout.bottomMargin: 8
                text: view.headline
                size: 30
                font.family: DS.displayFamily
                font.weight: Font.DemiBold
            }

            DSText {
                Layout.fillWidth: true
                Layout.maximumWidth: 520
                Layout.bottomMargin: 24
                text: view.introduction
                size: 14
                color: DS.grey500
                wrapMode: Text.WordWrap
            }

            DSText {
                objectName: "lockNote"
                Layout.bottomMargin: 10
                visible: view.locked
                text: view.lockNote
                size: 12.5
                color: DS.teal800
            }

            Column {
                id: list
                objectName: "voiceList"
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                enabled: !view.locked
                opacity: view.lockOpacity

                Repeater {
                    model: view.rows

                    VoiceRowView {
                        required property VoiceRow modelData
                        width: parent ? parent.width : 0
                        row: modelData
                    }
                }
            }

            BuildCard {
                objectName: "buildCard"
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.topMargin: 26
                card: view.card
            }

            BuildResult {
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                card: view.card
            }
        }
    }

    // The question before a voice is removed; it closes by itself when the engine starts.
    DSAlert {
        id: removeDialog
        objectName: "removeDialog"
        title: view.removeTitle
        message: view.removeMessage
        buttons: view.removeActions
        destructive: view.removeDestructive
        onChosen: index => index === 0 ? view.confirmRemove() : view.cancelRemove()
        onDismissed: view.cancelRemove()
    }

    Connections {
        target: view
        function onRemovingChanged() {
            if (view.removing)
                removeDialog.open();
            else
                removeDialog.close();
        }
    }
}
