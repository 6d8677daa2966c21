import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Voices

// Under the card: why the last start or build failed, or that the new voice is ready, with the build's remarks.
ColumnLayout {
    id: root

    required property VoiceBuildCard card

    spacing: 5

    DSText {
        objectName: "buildFailure"
        Layout.fillWidth: true
        Layout.topMargin: 10
        visible: root.card.showsFailure
        text: root.card.failure
        size: 12.5
        color: DS.teal800
        wrapMode: Text.Wrap
    }

    DSText {
        objectName: "readyLine"
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: root.card.showsSuccess
        text: root.card.readyLine
        size: 13
        wrapMode: Text.Wrap
    }

    Repeater {
        model: root.card.remarkLines

        DSText {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            size: 12.5
            color: DS.grey500
            wrapMode: Text.Wrap
        }
    }
}
