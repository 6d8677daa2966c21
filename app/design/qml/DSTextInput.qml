import QtQuick
import Vantorelle.Design

// The input inside a DSField: the body family at 15 in ink, filling the field.
TextInput {
    anchors.fill: parent
    verticalAlignment: TextInput.AlignVCenter
    clip: true
    color: DS.ink
    selectByMouse: true
    font.family: DS.bodyFamily
    font.pointSize: DS.pt(15)
}
