import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Account

// The Account screen: who is signed in, the login item, the four settings and the version label, in one column that
// scrolls as a whole.
Item {
    id: root

    readonly property AccountView view: accountView

    AccountView {
        id: accountView
        engine: Environment.engine
        auth: Environment.auth
    }

    Flickable {
        id: scroller
        objectName: "accountScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 38 + 30
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: DSScrollBar {}

        ColumnLayout {
            id: column
            x: 44
            y: 38
            width: scroller.width - 88
            spacing: 0

            Kicker {
                text: accountView.kicker
                color: DS.teal700
            }

            DSText {
                objectName: "accountStatus"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: accountView.accountStatus
                size: 30
                wrapMode: Text.Wrap
                font.family: DS.displayFamily
                font.weight: Font.DemiBold
            }

            Rectangle {
                objectName: "accountCard"
                Layout.topMargin: 20
                Layout.preferredWidth: Math.min(560, column.width)
                implicitHeight: card.implicitHeight + 36
                radius: DS.radius
                color: DS.alpha(DS.accent, 0.05)
                border.color: DS.teal200
                border.width: 1

                RowLayout {
                    id: card
                    x: 22
                    width: parent.width - 44
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 14

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        DSText {
                            objectName: "cardTitle"
                            Layout.fillWidth: true
                            text: accountView.cardTitle
                            size: 15
                            color: DS.teal800
                            wrapMode: Text.Wrap
                        }

                        DSText {
                            objectName: "cardCaption"
                            Layout.fillWidth: true
                            text: accountView.cardCaption
                            size: 12.5
                            color: DS.teal700
                            wrapMode: Text.WordWrap
                        }
                    }

                    DSHover {
                        objectName: "signOutButton"
                        visible: accountView.showsSignOut
                        tint: DS.accent
                        strength: 0.06
                        radius: DS.radius
                        onClicked: accountView.signOut()

                        DSButtonLabel {
                            text: accountView.signOutLabel
                        }
                    }
                }
            }

            Kicker {
                Layout.topMargin: 26
                text: accountView.startupKicker
                color: DS.grey500
            }

            SettingRow {
                objectName: "loginItemRow"
                Layout.topMargin: 10
                Layout.fillWidth: true
                title: accountView.loginItemTitle
                caption: accountView.loginItemCaption
                checked: accountView.launchAtLogin
                onToggled: on => accountView.setLaunchAtLogin(on)
            }

            DSText {
                objectName: "loginError"
                Layout.fillWidth: true
                Layout.maximumWidth: 560
                visible: accountView.showsLoginError
                text: accountView.loginError
                size: 11.5
                color: DS.teal700
                wrapMode: Text.Wrap
            }

            SettingRow {
                objectName: "watermarkRow"
                Layout.topMargin: 12
                Layout.fillWidth: true
                title: accountView.watermarkTitle
                caption: accountView.watermarkCaption
                checked: accountView.showWatermark
                onToggled: on => accountView.showWatermark = on
            }

            SettingRow {
                objectName: "contributeRow"
                visible: accountView.canContribute
                Layout.topMargin: 12
                Layout.fillWidth: true
                title: accountView.contributeTitle
                caption: accountView.contributeCaption
                checked: accountView.contributeRecordings
                onToggled: on => accountView.contributeRecordings = on
            }

            SettingRow {
                objectName: "autoActivateRow"
                Layout.topMargin: 12
                Layout.fillWidth: true
                title: accountView.autoActivateTitle
                caption: accountView.autoActivateCaption
                checked: accountView.autoActivate
                onToggled: on => accountView.autoActivate = on
            }

            Kicker {
                Layout.topMargin: 26
                text: accountView.experimentsKicker
                color: DS.grey500
            }

            SettingRow {
                objectName: "gateRow"
                Layout.topMargin: 18
                Layout.fillWidth: true
                title: accountView.gateTitle
                caption: accountView.gateCaption
                checked: accountView.elGateEnabled
                onToggled: on => accountView.setElectrolarynxGate(on)
            }

            DSText {
                objectName: "versionLabel"
                Layout.topMargin: 28
                text: accountView.versionLabel
                size: 11.5
                color: DS.grey400
            }
        }
    }
}
