import QtQuick
import Vantorelle.Design
import Vantorelle.Guide

// One call app: a header that opens and closes the row (the app name, "Listening ✓" while it listens, a chevron that
// turns over while open), the how-to text with a link to the app's help page while open, and a hairline below.
Column {
    id: root

    required property CallAppEntry modelData

    objectName: "row" + modelData.name

    DSHover {
        objectName: "header" + root.modelData.name
        tint: DS.accent
        strength: 0.04
        radius: 2
        onClicked: root.modelData.toggle()

        Item {
            width: root.width
            height: header.implicitHeight + 24

            Row {
                id: header
                x: 4
                width: parent.width - 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                DSText {
                    id: appName
                    anchors.verticalCenter: parent.verticalCenter
                    width: header.width - (mark.visible ? mark.width + header.spacing : 0) - chevron.width
                           - header.spacing
                    text: root.modelData.name
                    size: 14.5
                    elide: Text.ElideRight
                }

                DSText {
                    id: mark
                    objectName: "listeningMark"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.modelData.listening
                    text: root.modelData.listeningMark
                    size: 12
                    color: DS.teal700
                }

                DSSymbol {
                    id: chevron
                    objectName: "chevron"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    name: "chevron.down"
                    size: 11
                    color: DS.grey400
                    rotation: root.modelData.open ? 180 : 0
                    Behavior on rotation { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }
                }
            }
        }
    }

    Item {
        objectName: "details"
        width: root.width
        height: root.modelData.open ? details.implicitHeight + 14 : 0
        visible: height > 0
        clip: true
        Behavior on height { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }

        Column {
            id: details
            x: 4
            width: parent.width - 8
            spacing: 8

            DSText {
                objectName: "howTo"
                width: parent.width
                text: root.modelData.howTo
                size: 13
                color: DS.grey600
                wrapMode: Text.WordWrap
            }

            HelpLink {
                objectName: "helpLink"
                label: root.modelData.helpLabel
                url: root.modelData.helpUrl
            }
        }
    }

    DSDivider {
        width: root.width
    }
}
