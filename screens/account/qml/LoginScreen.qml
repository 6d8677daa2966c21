import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Account

// The sign-in screen: one column, at most 400 wide, centred in the window; it scrolls only when it is taller than
// the window, so a long error text never pushes the buttons out of reach.
Rectangle {
    id: root

    readonly property LoginView view: loginView
    readonly property real columnWidth: Math.min(400, width - 48)
    // Room kept above and below the column once it is taller than the window, so its first and last lines show
    // whole when scrolled to either end rather than against the window's edge.
    readonly property real columnMargin: 32

    color: DS.paper

    LoginView {
        id: loginView
        auth: Environment.auth
    }

    Flickable {
        id: scroller
        objectName: "loginScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 2 * root.columnMargin)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: DSScrollBar {}

        ColumnLayout {
            id: column
            x: (scroller.width - width) / 2
            y: Math.max(root.columnMargin, (scroller.contentHeight - implicitHeight) / 2)
            width: root.columnWidth
            spacing: 10

            Kicker {
                text: loginView.kicker
                color: DS.teal700
            }

            DSText {
                objectName: "headline"
                Layout.fillWidth: true
                text: loginView.headline
                size: 42
                wrapMode: Text.WordWrap
                font.family: DS.displayFamily
            }

            DSText {
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: loginView.subline
                size: 15
                color: DS.grey600
                wrapMode: Text.WordWrap
            }

            DSField {
                Layout.fillWidth: true
                Layout.topMargin: 26
                kicker: loginView.emailKicker

                DSText {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: emailInput.text.length === 0
                    text: loginView.emailPlaceholder
                    color: DS.grey400
                }

                DSTextInput {
                    id: emailInput
                    objectName: "emailInput"
                    text: loginView.email
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    KeyNavigation.tab: passwordInput
                    onTextEdited: loginView.email = text
                    onAccepted: loginView.submitIfValid()
                }
            }

            DSField {
                Layout.fillWidth: true
                Layout.topMargin: 12
                kicker: loginView.passwordKicker

                DSText {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: passwordInput.text.length === 0
                    text: loginView.passwordPlaceholder
                    color: DS.grey400
                }

                DSTextInput {
                    id: passwordInput
                    objectName: "passwordInput"
                    text: loginView.password
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    KeyNavigation.backtab: emailInput
                    onTextEdited: loginView.password = text
                    onAccepted: loginView.submitIfValid()
                }
            }

            Rectangle {
                objectName: "errorBox"
                Layout.fillWidth: true
                Layout.topMargin: 12
                visible: loginView.showsError
                implicitHeight: errorLabel.implicitHeight + 24
                radius: DS.radius
                color: DS.alpha(DS.accent, 0.05)
                border.color: DS.teal200
                border.width: 1

                DSText {
                    id: errorLabel
                    objectName: "errorText"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: loginView.errorText
                    size: 13
                    color: DS.teal800
                    wrapMode: Text.Wrap
                }
            }

            DSText {
                objectName: "resetNotice"
                Layout.fillWidth: true
                Layout.topMargin: 12
                visible: loginView.resetSent
                text: loginView.resetNotice
                size: 13
                color: DS.teal700
                wrapMode: Text.Wrap
            }

            DSHover {
                objectName: "primaryButton"
                Layout.topMargin: 18
                enabled: loginView.canSubmit
                opacity: loginView.primaryOpacity
                tint: DS.accent
                strength: 0.06
                radius: DS.radius
                onClicked: loginView.submit()

                Item {
                    width: root.columnWidth
                    height: Math.max(54, primaryLabel.implicitHeight + 16)

                    DSText {
                        id: primaryLabel
                        objectName: "primaryLabel"
                        anchors.centerIn: parent
                        text: loginView.primaryLabel
                        size: 19
                        color: DS.teal800
                        font.family: DS.displayFamily
                        font.weight: Font.DemiBold
                    }

                    Rectangle {
                        anchors.fill: parent
                        radius: DS.radius
                        color: "transparent"
                        border.color: DS.accent
                        border.width: 1.5
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 14
                spacing: 10

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: DS.hairline
                }

                DSText {
                    text: loginView.orText
                    size: 12
                    color: DS.grey400
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: DS.hairline
                }
            }

            BrowserButton {
                objectName: "googleButton"
                Layout.topMargin: 14
                buttonWidth: root.columnWidth
                title: loginView.googleTitle
                symbol: loginView.googleSymbol
                enabled: !loginView.busy
                onClicked: loginView.continueWithGoogle()
            }

            BrowserButton {
                objectName: "appleButton"
                Layout.topMargin: 8
                buttonWidth: root.columnWidth
                title: loginView.appleTitle
                symbol: loginView.appleSymbol
                enabled: !loginView.busy
                onClicked: loginView.continueWithApple()
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 10

                LinkButton {
                    objectName: "modeSwitch"
                    text: loginView.modeSwitchLabel
                    onClicked: loginView.toggleMode()
                }

                Item {
                    Layout.fillWidth: true
                }

                LinkButton {
                    objectName: "forgotPassword"
                    visible: loginView.showsForgotPassword
                    enabled: loginView.canSendReset
                    text: loginView.forgotPasswordLabel
                    onClicked: loginView.sendReset()
                }
            }
        }
    }
}
