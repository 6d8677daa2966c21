#include "screens/live/input_device_list.h"

#include <QPointer>
#include <QThreadPool>
#include <mutex>

#include "audio/audio_service.h"
#include "platform/base/main_queue.h"

namespace vantorelle {

namespace {

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

InputDeviceList::Source& installedSource() {
    static InputDeviceList::Source source;
    return source;
}

}  // namespace

void InputDeviceList::setSource(Source source) {
    std::lock_guard lock(sourceMutex());
    installedSource() = std::move(source);
}

InputDeviceList::InputDeviceList(QObject* parent) : QObject(parent) {
    {
        std::lock_guard lock(sourceMutex());
        source_ = installedSource();
    }
    if (!source_) source_ = [] { return AudioService::inputDeviceNames(); };
    timer_.setInterval(kRefreshMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &InputDeviceList::read);
    timer_.start();
    read();
}

void InputDeviceList::read() {
    // One read at a time: a stalled server must not pile up a thread per tick.
    if (reading_) return;
    reading_ = true;
    QThreadPool::globalInstance()->start([weak = QPointer<InputDeviceList>(this), source = source_] {
        QStringList names = source();
        // A list that went away meanwhile drops the answer.
        runOnMain(weak, [names = std::move(names)](InputDeviceList* self) {
            self->reading_ = false;
            if (names == self->names_) return;
            self->names_ = names;
            emit self->namesChanged();
        });
    });
}

}  // namespace vantorelle
