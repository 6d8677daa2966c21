#pragma once

// The camera's video device on this system: a v4l2loopback device whose card name holds "Vantorelle", which is how
// call apps see the virtual camera. Setting it up needs an administrator, once: polkit's pkexec runs our one helper
// (vantorelle-camera-setup, no arguments), which loads the module with card_label="Vantorelle Camera" and
// exclusive_caps=1 now and names it for every boot (/etc/modules-load.d/ and /etc/modprobe.d/).
//
//     if (!videoLoopbackModuleAvailable()) ...            // the package is missing: no prompt would help
//     if (auto command = cameraDeviceSetupCommand())      // else: cameraDeviceSetupTerminalCommand() to type
//         runPrivileged(*command, this, [](PrivilegedOutcome outcome) { ... });
//
// The command is a fixed argument list, never a shell string, and it runs only when the user asked for it. pkexec is
// handed only a helper that nobody but root can change: a helper in the user's own folders (a ~/.local install, a
// build folder) could be swapped by any program the user runs, and root would run the swap at the next approval.
// Tests put a scripted runner in place of pkexec.

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

namespace vantorelle {

struct PrivilegedCommand {
    QString program;
    QStringList arguments;
    friend bool operator==(const PrivilegedCommand&, const PrivilegedCommand&) = default;
};

// The helper's exit status when the kernel has no v4l2loopback module.
inline constexpr int kSetupModuleMissing = 3;
// The helper's exit status when v4l2loopback is already loaded without our card (another program's devices).
inline constexpr int kSetupModuleBusy = 4;

// How a privileged command ended: it ran and exited with `exitCode`, or it could not be started at all.
struct PrivilegedOutcome {
    bool started = false;
    int exitCode = -1;
};

// The helper: in <prefix>/lib/vantorelle beside the installed extension, else in the build folder. Empty when
// neither has it.
std::filesystem::path cameraDeviceSetupHelper();
// Where the helper is, in place of the lookup above (tests); empty puts the lookup back. It is checked all the same.
void setCameraDeviceSetupHelper(std::filesystem::path helper);

// Whether only root can change `file`: an absolute path whose file and every folder above it are root's, no links
// (so the path is its own resolved form), and writable by neither group nor others; the file a regular one.
bool onlyRootCanChange(const std::filesystem::path& file);

// How the set-up reaches root here.
enum class CameraSetupRoad {
    prompt,         // pkexec with the helper: the desktop asks for an administrator's password
    noPkexec,       // the system has no pkexec (on PATH): the user types the terminal command
    helperNotSafe,  // the helper is missing, or others than root could change it: the terminal command only
};
CameraSetupRoad cameraDeviceSetupRoad();
// {"pkexec", {helper}} on the prompt road; nothing on the others.
std::optional<PrivilegedCommand> cameraDeviceSetupCommand();
// What a user can type instead: "sudo " and the helper's path, quoted for a shell.
QString cameraDeviceSetupTerminalCommand();

// Whether this kernel has v4l2loopback: loaded (sys/module/v4l2loopback), or listed in the running kernel's
// modules.dep (lib/modules/<release>/modules.dep), both under the system root.
bool videoLoopbackModuleAvailable();
// Whether a video device whose card name holds "Vantorelle" is there (sys/class/video4linux under the system root).
bool videoLoopbackDevicePresent();
// Where the two looks above read the system: "/" unless a test gives a folder of its own; empty puts "/" back.
void setSystemRootForCameraDevice(std::filesystem::path root);

// Runs `command` without waiting and calls `done` on the main thread when it ends, unless `context` is gone by then.
void runPrivileged(const PrivilegedCommand& command, QObject* context, std::function<void(PrivilegedOutcome)> done);

// What runs privileged commands: the real one (QProcess) unless a test installed another. Main thread only.
using PrivilegedRunner =
    std::function<void(const PrivilegedCommand& command, std::function<void(PrivilegedOutcome)> done)>;
// Installs `runner` for the whole process; an empty one puts the real one back.
void setPrivilegedRunner(PrivilegedRunner runner);

}  // namespace vantorelle
