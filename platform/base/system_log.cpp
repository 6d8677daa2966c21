/*
 * Hands each line to the installed capture, or to syslog when there is none; one mutex guards the
 * process-wide capture.
 */
#include "platform/base/system_log.h"

#include <syslog.h>

#include <mutex>

namespace vantorelle {

namespace {

std::mutex& captureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& capture() {
    static std::function<void(const std::string&)> capture;
    return capture;
}

}  // namespace

void systemLog(const std::string& line) {
    std::function<void(const std::string&)> to;
    {
        // Copied under the lock, called after it: a capture that itself logs or installs another
        // would otherwise deadlock here.
        std::lock_guard lock(captureMutex());
        to = capture();
    }
    if (to) return to(line);
    ::syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

void setSystemLogCapture(std::function<void(const std::string&)> newCapture) {
    std::lock_guard lock(captureMutex());
    capture() = std::move(newCapture);
}

}  // namespace vantorelle
