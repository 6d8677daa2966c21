import QtQuick
import Vantorelle.Design

// Text as the screens set it: plain, never read as markup (names, error texts and identifiers come from outside),
// in the body family at `size` points, in ink unless told otherwise.
Text {
    property real size: 15

    textFormat: Text.PlainText
    color: DS.ink
    font.family: DS.bodyFamily
    font.pointSize: DS.pt(size)
}
