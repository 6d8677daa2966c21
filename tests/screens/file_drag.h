#pragma once

// A drag of file addresses as a file manager's would reach a window: drag-enter, drag-moves, then a drop or a leave,
// sent to the window as events. No file manager and no display are needed.
//
//     FileDrag drag(window, {QUrl::fromLocalFile("/m/take.wav")});
//     drag.enter(point);        // the card under `point` shows itself as a drop target
//     drag.drop(point);         // or drag.leave()

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QPointF>
#include <QQuickWindow>
#include <QUrl>

namespace vantorelle::testing {

class FileDrag {
public:
    FileDrag(QQuickWindow* window, const QList<QUrl>& urls) : window_(window) { data_.setUrls(urls); }
    // A drag that carries only text, no addresses.
    FileDrag(QQuickWindow* window, const QString& text) : window_(window) { data_.setText(text); }
    ~FileDrag() {
        if (inside_) leave();
    }
    FileDrag(const FileDrag&) = delete;
    FileDrag& operator=(const FileDrag&) = delete;

    // The window's answer: whether something under `at` takes the drag.
    bool enter(QPointF at) {
        QDragEnterEvent event(at.toPoint(), Qt::CopyAction, &data_, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &event);
        inside_ = true;
        return event.isAccepted();
    }
    bool move(QPointF at) {
        QDragMoveEvent event(at.toPoint(), Qt::CopyAction, &data_, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &event);
        return event.isAccepted();
    }
    bool drop(QPointF at) {
        QDropEvent event(at, Qt::CopyAction, &data_, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_, &event);
        inside_ = false;
        return event.isAccepted();
    }
    void leave() {
        QDragLeaveEvent event;
        QCoreApplication::sendEvent(window_, &event);
        inside_ = false;
    }
    // Enter, one move, and the drop, all at `at`; whether the drop was taken.
    bool dropAt(QPointF at) {
        enter(at);
        move(at);
        return drop(at);
    }

private:
    QQuickWindow* window_;
    QMimeData data_;
    bool inside_ = false;
};

}  // namespace vantorelle::testing
