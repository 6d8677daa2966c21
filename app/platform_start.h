#pragma once

// What the program does around making its application object: a clear line and a non-zero exit instead of Qt's
// abort when there is no display to show a window on, and a clean Quit (engine stopped first) when the session ends
// the program with SIGTERM, or the user with Ctrl-C.
//
//     if (const auto problem = displayProblem(environment)) { std::fprintf(stderr, ...); return 1; }
//     PlatformStartGuard guard;               // before QApplication
//     QApplication app(argc, argv);
//     guard.release();
//     TerminationSignals signals([&] { shell.quit(); });

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantorelle {

// Why no window can be shown, judged from the environment before Qt starts: the platform Qt would pick (from
// QT_QPA_PLATFORM, else X11 or Wayland) and the variable that names its display. Nothing when one seems there.
std::optional<std::string> displayProblem(const std::function<const char*(const char*)>& getenv);

// While it lives, Qt's messages are held back; if the platform cannot start, it prints one line naming the display
// and ends the process with status 1 instead of letting Qt abort. Once released, the held messages go out.
class PlatformStartGuard {
public:
    PlatformStartGuard();
    ~PlatformStartGuard();
    PlatformStartGuard(const PlatformStartGuard&) = delete;
    PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;

    // The platform started: messages go their usual way again.
    void release();

private:
    bool active_ = true;
};

// Turns SIGTERM and SIGINT into a call of `onSignal` on the main thread.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vantorelle
