import QtQuick
import Vantorelle.Live

// The live-demo row: its switch turns the demo on (through the warning sheet unless the user said not to) or off;
// the side column's link spotlights it.
LiveCard {
    id: root

    required property LiveView view

    objectName: "demoRow"
    card: view.demoRow
    animated: true

    ToggleSwitch {
        objectName: "demoSwitch"
        checked: root.view.demoSwitchOn
        enabled: root.view.demoSwitchEnabled
        onToggled: on => root.view.demoToggleSet(on)
    }
}
