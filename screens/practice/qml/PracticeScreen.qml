import QtQuick
import QtQuick.Templates as T
import Vantorelle.Design
import Vantorelle.Models
import Vantorelle.Practice

// The Practice screen: the exercise column, a hairline, the progress column 400 wide. Each column scrolls on its own,
// and only when its content is taller than the window.
Item {
    id: root

    objectName: "practiceScreen"

    PracticeView {
        id: view
        objectName: "practiceView"
        engine: Environment.engine
    }

    Flickable {
        id: exercise
        objectName: "exerciseScroller"
        width: parent.width - progress.width - divider.width
        height: parent.height
        contentWidth: width
        contentHeight: exerciseColumn.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: DSScrollBar {}

        ExerciseColumn {
            id: exerciseColumn
            view: view
            width: exercise.width
        }
    }

    DSDivider {
        id: divider
        vertical: true
        x: exercise.width
        width: 1
        height: parent.height
    }

    Flickable {
        id: progress
        objectName: "progressScroller"
        x: divider.x + divider.width
        width: 400
        height: parent.height
        contentWidth: width
        contentHeight: progressColumn.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: DSScrollBar {}

        ProgressColumn {
            id: progressColumn
            view: view
            width: progress.width
        }
    }
}
