import QtQuick
import Vantorelle.Design

// One engine option: its title over its detail in a rounded frame, washed teal and outlined in the accent when it is
// the stored kind.
DSHover {
    id: root

    // title, detail, marked, enabled, titleColor, fill, stroke
    property var option: ({})

    height: label.implicitHeight + 20
    tint: DS.accent
    strength: 0.06
    radius: DS.radius
    enabled: option.enabled === true

    Rectangle {
        objectName: "optionFrame"
        width: root.width
        height: root.height
        radius: DS.radius
        color: root.option.fill ?? "transparent"
        border.color: root.option.stroke ?? "transparent"
        border.width: 1

        Column {
            id: label
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 4

            DSText {
                objectName: "optionTitle"
                width: parent.width
                wrapMode: Text.Wrap
                text: root.option.title ?? ""
                size: 12.5
                color: root.option.titleColor ?? DS.ink
            }

            DSText {
                width: parent.width
                wrapMode: Text.Wrap
                text: root.option.detail ?? ""
                size: 11.5
                color: DS.grey500
            }
        }
    }
}
