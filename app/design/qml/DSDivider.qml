import QtQuick
import Vantorelle.Design

// A hairline: one point thick across its parent's width, or down its height when `vertical`.
Rectangle {
    property bool vertical: false

    color: DS.hairline
    implicitWidth: vertical ? 1 : 0
    implicitHeight: vertical ? 0 : 1
}
