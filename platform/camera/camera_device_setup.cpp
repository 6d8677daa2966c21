/*
 * Finds the helper that sets up the loopback video device, decides how it may reach root, and
 * starts it. The command is built only when pkexec is found and the helper passes the ownership
 * walk; otherwise the caller is left with a line to type in a terminal. Running goes through one
 * entry point, which uses an installed runner if there is one and QProcess if not. Two separate
 * checks read the system tree to see whether the module and the device are there. The runner, the
 * helper override and the system root are process-wide statics without locks.
 */
#include "platform/camera/camera_device_setup.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <fstream>
#include <string>

#include "platform/camera/camera_contract.h"
#include "platform/camera/extension_activator.h"

namespace vantorelle {

namespace {

constexpr const char* kHelperName = "vantorelle-camera-setup";

PrivilegedRunner& installedRunner() {
    static PrivilegedRunner runner;
    return runner;
}

// `process` is a child of `context`, so it goes away with it. A finished run reports its exit
// code, or -1 after a crash; the shared `finish` is cleared after use, so `done` is called at most
// once.
void runWithQProcess(const PrivilegedCommand& command, QObject* context, std::function<void(PrivilegedOutcome)> done) {
    auto* process = new QProcess(context);
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    auto finish = std::make_shared<std::function<void(PrivilegedOutcome)>>(std::move(done));
    QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
        if (*finish) (*finish)({true, status == QProcess::NormalExit ? code : -1});
        *finish = nullptr;
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        // A crash also raises errorOccurred, but finished follows it and reports the end. After
        // FailedToStart no finished signal comes, so this branch must report.
        if (error != QProcess::FailedToStart) return;
        if (*finish) (*finish)({false, -1});
        *finish = nullptr;
        process->deleteLater();
    });
    process->start();
}

}  // namespace

std::filesystem::path& helperInPlace() {
    static std::filesystem::path helper;
    return helper;
}

void setCameraDeviceSetupHelper(std::filesystem::path helper) {
    helperInPlace() = std::move(helper);
}

// Tries the override first, then takes the first candidate folder with an executable regular file
// of that name. Ownership is not looked at here; cameraDeviceSetupRoad() does that, for an
// override too.
std::filesystem::path cameraDeviceSetupHelper() {
    if (!helperInPlace().empty()) return helperInPlace();
    for (const auto& folder : SystemExtensionActivator::defaultBundleCandidates()) {
        const auto helper = folder / kHelperName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(helper, ec) && ::access(helper.c_str(), X_OK) == 0) return helper;
    }
    return {};
}

bool onlyRootCanChange(const std::filesystem::path& file) {
    if (!file.is_absolute()) return false;
    const std::filesystem::path path = file.lexically_normal();
    // Parts as written: ".." or "." could make a folder checked here differ from the one the kernel walks.
    for (const auto& part : file.relative_path())
        if (part == "." || part == "..") return false;
    // lstat does not follow links, so a symbolic link fails the file type test. Mask 022 is the
    // write bit of group and others: 0755 passes, 0775 does not.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
    // Whoever can write a folder can replace what is in it, so every parent up to and including
    // "/" must pass. For /usr/lib/x/helper that is /usr/lib/x, /usr/lib, /usr and /.
    for (std::filesystem::path folder = path.parent_path();; folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
            return false;
        if (folder == folder.root_path()) return true;
    }
}

CameraSetupRoad cameraDeviceSetupRoad() {
    // Asked first, so a system lacking both pkexec and the helper reports noPkexec.
    if (QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty()) return CameraSetupRoad::noPkexec;
    const std::filesystem::path helper = cameraDeviceSetupHelper();
    if (helper.empty() || !onlyRootCanChange(helper)) return CameraSetupRoad::helperNotSafe;
    return CameraSetupRoad::prompt;
}

std::optional<PrivilegedCommand> cameraDeviceSetupCommand() {
    if (cameraDeviceSetupRoad() != CameraSetupRoad::prompt) return std::nullopt;
    // One fixed argument list, the path checked above: the package's polkit action names the installed helper.
    return PrivilegedCommand{QStringLiteral("pkexec"), {QString::fromStdString(cameraDeviceSetupHelper().string())}};
}

QString cameraDeviceSetupTerminalCommand() {
    // With no helper found, the bare name is quoted instead. A path /opt/a'b/x comes out as sudo
    // '/opt/a'\''b/x'.
    QString path = QString::fromStdString(cameraDeviceSetupHelper().string());
    if (path.isEmpty()) path = QString::fromLatin1(kHelperName);
    // Single quotes keep every character as it is; a quote inside closes, escapes and reopens.
    path.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("sudo '") + path + QLatin1Char('\'');
}

std::filesystem::path& systemRoot() {
    static std::filesystem::path root = "/";
    return root;
}

void setSystemRootForCameraDevice(std::filesystem::path root) {
    systemRoot() = root.empty() ? std::filesystem::path("/") : std::move(root);
}

bool videoLoopbackModuleAvailable() {
    const std::filesystem::path& root = systemRoot();
    std::error_code ec;
    if (std::filesystem::is_directory(root / "sys/module/v4l2loopback", ec)) return true;
    utsname names{};
    if (::uname(&names) != 0) return false;
    std::ifstream dep(root / "lib/modules" / names.release / "modules.dep");
    std::string line;
    while (std::getline(dep, line)) {
        // A modules.dep line is "path: dependencies". Cutting at the colon keeps a module that
        // merely depends on v4l2loopback from matching.
        const std::string module = line.substr(0, line.find(':'));
        const auto slash = module.rfind('/');
        // v4l2loopback.ko, or compressed: v4l2loopback.ko.xz, .zst, .gz.
        const std::string name = module.substr(slash == std::string::npos ? 0 : slash + 1);
        if (name == "v4l2loopback.ko" || name.rfind("v4l2loopback.ko.", 0) == 0) return true;
    }
    return false;
}

bool videoLoopbackDevicePresent() {
    std::error_code ec;
    // With `ec` given, a missing folder yields no entries instead of throwing, and the answer is
    // false.
    for (const auto& entry : std::filesystem::directory_iterator(systemRoot() / "sys/class/video4linux", ec)) {
        if (entry.path().filename().string().rfind("video", 0) != 0) continue;
        std::ifstream in(entry.path() / "name");
        std::string name;
        std::getline(in, name);
        if (name.find(camera::kProductWord) != std::string::npos) return true;
    }
    return false;
}

void runPrivileged(const PrivilegedCommand& command, QObject* context, std::function<void(PrivilegedOutcome)> done) {
    // QPointer turns null when `context` is destroyed, and the outcome is then dropped. A null
    // `context` means `done` is never called, so pass a live object.
    QPointer<QObject> guard(context);
    auto guarded = [guard, done = std::move(done)](PrivilegedOutcome outcome) {
        if (guard) done(outcome);
    };
    if (const PrivilegedRunner& runner = installedRunner()) return runner(command, std::move(guarded));
    runWithQProcess(command, context, std::move(guarded));
}

void setPrivilegedRunner(PrivilegedRunner runner) {
    installedRunner() = std::move(runner);
}

}  // namespace vantorelle
