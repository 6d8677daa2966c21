import QtQuick
import Vantorelle.Design

// A plain text button of the sign-in screen's links row.
DSHover {
    id: root

    property string text

    tint: DS.ink
    strength: 0.04
    radius: DS.radius

    DSText {
        padding: 3
        text: root.text
        size: 13
        color: DS.grey500
    }
}
