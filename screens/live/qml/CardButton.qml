import QtQuick
import Vantorelle.Design

// A card's small outlined action ("Update", "Retry", "Open Settings").
DSHover {
    id: root

    property string text

    tint: DS.accent
    strength: 0.06
    radius: DS.radius

    DSButtonLabel {
        text: root.text
    }
}
