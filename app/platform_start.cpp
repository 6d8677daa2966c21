/*
 * Judges from the environment whether a display exists, holds back Qt's messages while the
 * platform starts, and turns termination signals into a callback from the event loop. Message and
 * signal handlers are plain functions with no object to reach, so their state lives in file-level
 * variables. That allows one guard and one TerminationSignals at a time: a second would overwrite
 * the saved handler or the descriptors.
 */
#include "app/platform_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantorelle {

namespace {

std::string value(const std::function<const char*(const char*)>& getenv, const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// The display the guard names in its line.
std::string describedDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (platform && std::strncmp(platform, "wayland", 7) == 0) {
        return std::string("the Wayland display ") + (wayland ? wayland : "(unset)");
    }
    if (x11 && *x11) return std::string("the X display ") + x11;
    if (wayland && *wayland) return std::string("the Wayland display ") + wayland;
    return "a display";
}

QtMessageHandler previousHandler = nullptr;

// Holds its own copies, since the context's pointers need not outlive the handler call.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> heldMessages;

void platformStartHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        // Qt's own account of trying the platform ("could not connect to display") would only repeat the reason.
        std::fprintf(stderr, "vantorelle: cannot open %s, so there is nowhere to show the window\n",
                     describedDisplay().c_str());
        std::fflush(stderr);
        // Ends the process here, without static destructors or atexit handlers, before Qt reaches
        // its abort.
        std::_Exit(1);
    }
    heldMessages.push_back({type, QByteArray(context.category ? context.category : "default"), message});
}

// The notifier reads end 0 and the signal handler writes end 1; -1 marks an end that is not open.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only what is allowed in a signal handler: one write to a pipe the main loop watches.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

std::optional<std::string> displayProblem(const std::function<const char*(const char*)>& getenv) {
    const std::string platform = value(getenv, "QT_QPA_PLATFORM");
    const bool x11 = !value(getenv, "DISPLAY").empty();
    const bool wayland = !value(getenv, "WAYLAND_DISPLAY").empty();
    if (platform.empty()) {
        if (x11 || wayland) return std::nullopt;
        return "vantorelle: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    // Matches by prefix; a platform of another kind, such as `offscreen`, passes without any
    // display variable.
    if (platform.rfind("xcb", 0) == 0 && !x11)
        return "vantorelle: no X display to show the window on (DISPLAY is unset)";
    if (platform.rfind("wayland", 0) == 0 && !wayland)
        return "vantorelle: no Wayland display to show the window on (WAYLAND_DISPLAY is unset)";
    return std::nullopt;
}

PlatformStartGuard::PlatformStartGuard() {
    previousHandler = qInstallMessageHandler(platformStartHandler);
}

PlatformStartGuard::~PlatformStartGuard() {
    release();
}

void PlatformStartGuard::release() {
    // The destructor comes here too; a second pass would install the null previousHandler, which
    // puts Qt's default handler in place.
    if (!active_) return;
    active_ = false;
    // Must precede the replay: qt_message_output calls the installed handler, and
    // platformStartHandler would append to the vector being walked.
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    // The platform started: what Qt said meanwhile goes out as it would have.
    for (const HeldMessage& held : heldMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, held.category.constData());
        qt_message_output(held.type, context, held.text);
    }
    heldMessages.clear();
}

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    // On failure no handler is installed, so both signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // Takes one byte per activation, so two signals in quick succession run the callback
        // twice.
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        if (onSignal_) onSignal_();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The signals are back at their default action by now, so the handler cannot write to a closed
    // descriptor; the notifier goes before the descriptor it watches.
    notifier_.reset();
    for (int& fd : signalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace vantorelle
