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

    // When a result appears, the exercise column scrolls its actions ("Try again", "Next sentence") into view, and
    // keeps them there while the result grows (the second listener's words), until the user scrolls it. It never
    // scrolls the score out of view for them.
    readonly property bool showsResult: view.showsResult
    property bool followActions: false
    onShowsResultChanged: {
        followActions = showsResult;
        if (showsResult)
            afterLayout.restart();
    }

    // Once the layout has taken the change in.
    Timer {
        id: afterLayout
        interval: 0
        onTriggered: root.revealActions()
    }

    function revealActions() {
        if (!followActions || !view.showsResult)
            return;
        const actions = exerciseColumn.resultActions;
        const bottom = actions.mapToItem(exerciseColumn, 0, actions.height).y + 24;
        const score = exerciseColumn.resultTop - 12;
        const end = Math.max(0, exercise.contentHeight - exercise.height);
        const target = Math.min(end, score, Math.max(0, bottom - exercise.height));
        // At once rather than animated: a scroll still under way would take the column from under a click.
        if (target > exercise.contentY + 0.5)
            exercise.contentY = target;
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
        onMovementStarted: root.followActions = false

        ExerciseColumn {
            id: exerciseColumn
            view: view
            width: exercise.width
            onImplicitHeightChanged: afterLayout.restart()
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
