import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Vantorelle.Design
import Vantorelle.Voices

// The card that takes recordings: dropped on it or chosen with "Choose recordings…", with a Name field; while the
// job encodes, the percentage, a bar and "Cancel". A dashed outline, washed while a drag of files hovers over it.
Item {
    id: root

    required property VoiceBuildCard card

    implicitHeight: Math.max(140, content.implicitHeight + 36)
    enabled: card.enabled
    opacity: card.opacity

    // The dashed outline drawn inside the card's bounds: the path runs half a line width in from the edge.
    Shape {
        id: outline
        objectName: "cardOutline"
        anchors.fill: parent

        readonly property real inset: root.card.outlineWidth / 2
        readonly property real r: DS.radius

        ShapePath {
            strokeColor: root.card.outline
            fillColor: root.card.fill
            strokeWidth: root.card.outlineWidth
            strokeStyle: ShapePath.DashLine
            dashPattern: root.card.dashPattern
            capStyle: ShapePath.FlatCap
            joinStyle: ShapePath.MiterJoin
            startX: outline.inset + outline.r
            startY: outline.inset

            PathLine { x: outline.width - outline.inset - outline.r; y: outline.inset }
            PathArc {
                x: outline.width - outline.inset; y: outline.inset + outline.r
                radiusX: outline.r; radiusY: outline.r
            }
            PathLine { x: outline.width - outline.inset; y: outline.height - outline.inset - outline.r }
            PathArc {
                x: outline.width - outline.inset - outline.r; y: outline.height - outline.inset
                radiusX: outline.r; radiusY: outline.r
            }
            PathLine { x: outline.inset + outline.r; y: outline.height - outline.inset }
            PathArc {
                x: outline.inset; y: outline.height - outline.inset - outline.r
                radiusX: outline.r; radiusY: outline.r
            }
            PathLine { x: outline.inset; y: outline.inset + outline.r }
            PathArc {
                x: outline.inset + outline.r; y: outline.inset
                radiusX: outline.r; radiusY: outline.r
            }
        }
    }

    DropArea {
        objectName: "dropArea"
        anchors.fill: parent
        keys: root.card.dropKeys
        onContainsDragChanged: root.card.dropTargeted = containsDrag
        onDropped: drop => {
            root.card.handleDrop(drop.urls);
            drop.accept(Qt.CopyAction);
        }
    }

    ColumnLayout {
        id: content
        anchors.centerIn: parent
        width: parent.width
        spacing: 10

        // The drop prompt, while nothing is being built.
        DSSymbol {
            Layout.alignment: Qt.AlignHCenter
            visible: !root.card.working
            name: "square.and.arrow.up"
            size: 22
            color: DS.teal600
        }

        DSText {
            objectName: "dropTitle"
            Layout.alignment: Qt.AlignHCenter
            visible: !root.card.working
            text: root.card.dropTitle
            size: 15
        }

        DSText {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            visible: !root.card.working
            text: root.card.dropHint
            size: 12.5
            color: DS.grey500
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        DSField {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            Layout.preferredWidth: 300
            visible: !root.card.working
            kicker: root.card.nameKicker

            DSTextInput {
                id: nameInput
                objectName: "nameField"
                text: root.card.name
                onTextEdited: root.card.name = text

                DSText {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: nameInput.text.length === 0
                    text: root.card.namePlaceholder
                    color: DS.grey400
                }
            }
        }

        DSHover {
            objectName: "chooseButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            visible: !root.card.working
            tint: DS.accent
            strength: 0.05
            radius: DS.radius
            // The card dims as a whole while it is locked.
            opacity: 1
            onClicked: root.card.chooseRecordings()

            Item {
                implicitWidth: chooseLabel.implicitWidth + 16
                implicitHeight: chooseLabel.implicitHeight + 8

                DSText {
                    id: chooseLabel
                    anchors.centerIn: parent
                    text: root.card.chooseLabel
                    size: 13.5
                    color: DS.teal700
                }
            }
        }

        // The build under way.
        MonospacedDigits {
            objectName: "percent"
            Layout.alignment: Qt.AlignHCenter
            visible: root.card.working
            text: root.card.percentText
            color: DS.ink
            font.family: DS.displayFamily
            font.weight: Font.DemiBold
            font.pointSize: DS.pt(28)
        }

        Rectangle {
            objectName: "progressBar"
            Layout.alignment: Qt.AlignHCenter
            visible: root.card.working
            implicitWidth: 220
            implicitHeight: 3
            radius: 1.5
            color: DS.alpha(DS.grey300, 0.4)

            Rectangle {
                objectName: "progressFill"
                width: parent.width * root.card.fraction
                height: parent.height
                radius: 1.5
                color: DS.teal400
            }
        }

        DSText {
            Layout.alignment: Qt.AlignHCenter
            visible: root.card.working
            text: root.card.encodingNote
            size: 12.5
            color: DS.grey500
        }

        PlainButton {
            objectName: "cancelButton"
            Layout.alignment: Qt.AlignHCenter
            visible: root.card.working
            text: root.card.cancelLabel
            size: 13
            color: DS.teal700
            onClicked: root.card.cancelBuild()
        }
    }
}
