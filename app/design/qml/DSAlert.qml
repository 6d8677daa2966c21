import QtQuick
import QtQuick.Templates as T
import Vantorelle.Design

// A modal question over its window: a title, a message and a row of buttons. Choosing a button emits `chosen` with
// its position; Escape closes the alert and emits `dismissed`. The caller opens and closes it. The button at
// `destructive`, when there is one, destroys something: it is drawn in the desktop's destructive colour.
T.Popup {
    id: root

    property string title
    property string message
    property var buttons: []
    property int destructive: -1

    signal chosen(int index)
    signal dismissed

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: 420
    // The template leaves sizing to a style; this alert is as tall as its content.
    implicitHeight: contentHeight + topPadding + bottomPadding
    padding: 22
    modal: true
    focus: true
    dim: true
    closePolicy: T.Popup.CloseOnEscape

    property bool choosing: false

    // A button closes the alert without counting as a dismissal.
    function choose(index: int) {
        choosing = true;
        close();
        choosing = false;
        chosen(index);
    }

    onClosed: if (!choosing) dismissed()

    T.Overlay.modal: Rectangle {
        color: DS.alpha(DS.ink, 0.25)
    }

    background: Rectangle {
        color: DS.paper
        radius: 10
        border.color: DS.hairline
        border.width: 1
    }

    Column {
        width: root.availableWidth
        spacing: 10

        DSText {
            objectName: "alertTitle"
            width: parent.width
            text: root.title
            size: 17
            wrapMode: Text.WordWrap
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
        }

        DSText {
            objectName: "alertMessage"
            width: parent.width
            text: root.message
            size: 13
            color: DS.grey600
            wrapMode: Text.WordWrap
        }

        Item {
            width: parent.width
            height: 8
        }

        Row {
            anchors.right: parent.right
            spacing: 8

            Repeater {
                model: root.buttons
                onItemAdded: (index, item) => {
                    item.clicked.connect(() => root.choose(index));
                    item.destructive = Qt.binding(() => index === root.destructive);
                }

                DSHover {
                    id: button
                    required property int index
                    required property string modelData
                    property bool destructive
                    objectName: "alertButton" + index
                    tint: DS.alertOutlineColor(destructive)
                    strength: 0.06
                    radius: DS.radius

                    DSButtonLabel {
                        objectName: "alertButtonLabel"
                        text: button.modelData
                        color: DS.alertLabelColor(button.destructive)
                        outline: DS.alertOutlineColor(button.destructive)
                    }
                }
            }
        }
    }
}
