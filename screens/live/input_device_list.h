#pragma once

// The microphones the Live screen offers, as the sound server lists them, kept fresh while the screen shows: read
// when the list is made and then once a second, each time on a thread of the pool, and published on the main thread
// only when it differs from what was shown. A sound server that stalls holds up only that thread: the screen keeps
// drawing, and no new read starts until the stalled one has come back.
//
//     InputDeviceList devices;                                        // main thread; the first read starts now
//     QObject::connect(&devices, &InputDeviceList::namesChanged, ...);
//     devices.names();                                                // empty until the first read came back

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace vantorelle {

class InputDeviceList : public QObject {
    Q_OBJECT

public:
    // Where the names come from: AudioService::inputDeviceNames() unless a test put another in its place.
    using Source = std::function<QStringList()>;
    // For the whole process; an empty one puts the sound server back. Lists made before keep theirs.
    static void setSource(Source source);

    static constexpr int kRefreshMilliseconds = 1000;

    explicit InputDeviceList(QObject* parent = nullptr);

    const QStringList& names() const { return names_; }

signals:
    void namesChanged();

private:
    void read();

    Source source_;
    QStringList names_;
    bool reading_ = false;
    QTimer timer_;
};

}  // namespace vantorelle
