import QtQuick

// The page of a slot whose screen has not been built yet.
Item {
}
