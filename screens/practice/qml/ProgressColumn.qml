import QtQuick
import QtQuick.Layouts
import Vantorelle.Design
import Vantorelle.Practice

// The right column: the eight-week chart, this week's and eight weeks ago's averages with the number of sessions, and
// the six newest sessions.
Item {
    id: root

    required property PracticeView view

    implicitHeight: column.implicitHeight + 38 + 30

    ColumnLayout {
        id: column
        x: 40
        y: 38
        width: root.width - 80
        spacing: 0

        Kicker {
            Layout.bottomMargin: 16
            text: root.view.progressKicker
            color: DS.grey500
        }

        ProgressChart {
            objectName: "progressChart"
            Layout.fillWidth: true
            Layout.preferredHeight: 150
            weekly: root.view.weekly
        }

        // 36 apart when the column has room; closer, down to 12, before a figure is cut.
        RowLayout {
            Layout.topMargin: 22
            Layout.maximumWidth: column.width
            spacing: Math.max(12, Math.min(36, (column.width - thisWeek.implicitWidth - eightWeeksAgo.implicitWidth
                                                - sessionCount.implicitWidth) / 2))

            ScoreFigure {
                id: thisWeek
                objectName: "thisWeek"
                label: root.view.thisWeekLabel
                value: root.view.thisWeekText
            }

            ScoreFigure {
                id: eightWeeksAgo
                objectName: "eightWeeksAgo"
                label: root.view.eightWeeksAgoLabel
                value: root.view.eightWeeksAgoText
            }

            ScoreFigure {
                id: sessionCount
                objectName: "sessionCount"
                label: root.view.sessionsLabel
                value: root.view.sessionsText
            }
        }

        Kicker {
            Layout.topMargin: 30
            Layout.bottomMargin: 10
            text: root.view.recentKicker
            color: DS.grey500
        }

        DSDivider {
            Layout.fillWidth: true
        }

        Item {
            Layout.fillWidth: true
            implicitHeight: 44
            visible: root.view.sessionRows.length === 0

            DSText {
                objectName: "noSessions"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                text: root.view.noSessionsText
                size: 13
                color: DS.grey400
                wrapMode: Text.WordWrap
            }
        }

        DSDivider {
            Layout.fillWidth: true
            visible: root.view.sessionRows.length === 0
        }

        Repeater {
            model: root.view.sessionRows

            ColumnLayout {
                id: row

                required property var modelData

                objectName: "sessionRow"
                Layout.fillWidth: true
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.minimumHeight: 44

                    DSText {
                        objectName: "sessionDate"
                        text: row.modelData.date
                        size: 13.5
                        color: DS.grey600
                    }

                    Item { Layout.fillWidth: true }

                    MonospacedDigits {
                        objectName: "sessionScore"
                        text: row.modelData.score
                        color: DS.ink
                        font.family: DS.bodyFamily
                        font.pointSize: DS.pt(13.5)
                    }
                }

                DSDivider {
                    Layout.fillWidth: true
                }
            }
        }
    }
}
