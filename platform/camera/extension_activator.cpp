#include "platform/camera/extension_activator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/resource_locations.h"
#include "platform/base/json_fields.h"
#include "platform/base/main_queue.h"
#include "platform/base/serial_queue.h"
#include "platform/base/unique_fd.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_contract.h"

namespace vantorelle {

namespace {

constexpr const char* kDefaultExecutable = "vantorelle-camera";
constexpr size_t kMaxInfoBytes = 64 * 1024;

// A name inside the extension's folder, never a way out of it.
bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

ActivationError productError(int code, std::string text) {
    return {"Vantorelle", code, std::move(text)};
}

// Messages from the helper processes of spawnDetached(), each one datagram of a socket pair; the middle process's
// `pid` message carries the started process's pidfd.
struct SpawnReport {
    enum Kind : int { pid = 1, forkFailed = 2, execFailed = 3 } kind;
    int value;
};

// Sends `message`, with `fd` attached when it is not -1. Async-signal-safe.
void sendReport(int socket, const SpawnReport& message, int fd) {
    iovec part{const_cast<SpawnReport*>(&message), sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* attached = CMSG_FIRSTHDR(&header);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(attached), &fd, sizeof fd);
    }
    while (::sendmsg(socket, &header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Starts `program` in a session of its own, as a grandchild whose parent (the middle process) leaves at once: it
// belongs to init from then on, so it never lingers as our zombie and outlives us like any service. Its standard
// streams go to /dev/null, since an inherited pipe (a terminal, a test runner's) would be held open for as long as it
// runs. The process id, or -1 with `error` set; `pidfd` names the process (when the kernel has pidfds).
//
// The pidfd is taken by the middle process, the grandchild's parent, before it leaves: until then nobody can reap the
// grandchild, so its number cannot yet belong to anything else. Taken here, after the middle process has gone, a
// quick exit and a reused number could name another program.
pid_t spawnDetached(const std::filesystem::path& program, int& error, UniqueFd& pidfd) {
    int report[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0) {
        error = errno;
        return -1;
    }
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec: this process has one thread of a threaded parent.
        ::close(report[0]);
        ::setsid();
        const pid_t child = ::fork();
        if (child != 0) {
            const SpawnReport message{child > 0 ? SpawnReport::pid : SpawnReport::forkFailed,
                                      child > 0 ? child : errno};
            const int childFd = child > 0 ? int(::syscall(SYS_pidfd_open, child, 0)) : -1;
            sendReport(report[1], message, childFd);
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing else of ours goes along: every other descriptor closes at exec (the report socket already does). A
        // kernel that cannot do that gets no extension rather than one holding our sockets and files.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) ::execv(path.c_str(), argv);
        const SpawnReport message{SpawnReport::execFailed, errno};
        sendReport(report[1], message, -1);
        ::_exit(127);
    }
    ::close(report[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    error = 0;
    // Until every writer is gone: the middle process has left, and the child has either run the program (its end of
    // the socket closed at exec) or told why not.
    for (;;) {
        SpawnReport message{};
        iovec part{&message, sizeof message};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(report[0], &header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        UniqueFd attached;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
                continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            attached.reset(fd);
        }
        if (n != ssize_t(sizeof message)) break;
        if (message.kind == SpawnReport::pid) {
            pid = message.value;
            pidfd = std::move(attached);
        }
        if (message.kind != SpawnReport::pid) error = message.value ? message.value : EIO;
    }
    ::close(report[0]);
    if (pid < 0 && error == 0) error = EIO;
    if (error != 0) {
        pidfd.reset();
        return -1;
    }
    return pid;
}

// Whether the process a pidfd names has ended: its pidfd reads as ready then.
bool pidfdEnded(int pidfd) {
    pollfd polled{pidfd, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0;
}

}  // namespace

std::optional<ExtensionInfo> parseExtensionInfo(std::string_view json) {
    const auto document = jsonObject(json);
    if (!document) return std::nullopt;
    ExtensionInfo info;
    info.id = stringMember(*document, "id");
    info.executable = stringMember(*document, "executable");
    if (info.executable && !plainFileName(*info.executable)) info.executable.reset();
    info.version = stringMember(*document, "version");
    return info;
}

std::optional<ExtensionInfo> readExtensionInfo(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kMaxInfoBytes + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    if (in.bad() || size_t(in.gcount()) > kMaxInfoBytes) return std::nullopt;
    bytes.resize(size_t(in.gcount()));
    return parseExtensionInfo(bytes);
}

std::string ActivationError::fullDescription() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

// ---- the process-wide service ----

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ExtensionActivator>& sharedActivator() {
    static std::shared_ptr<ExtensionActivator> activator;
    return activator;
}

}  // namespace

std::shared_ptr<ExtensionActivator> ExtensionActivator::shared() {
    std::lock_guard lock(sharedMutex());
    auto& activator = sharedActivator();
    if (!activator) activator = std::make_shared<SystemExtensionActivator>();
    return activator;
}

void ExtensionActivator::setShared(std::shared_ptr<ExtensionActivator> activator) {
    std::lock_guard lock(sharedMutex());
    sharedActivator() = std::move(activator);
}

// ---- the real service ----

struct SystemExtensionActivator::Impl {
    Options options;
    std::atomic<bool> stopping{false};
    SerialQueue worker{"durezu.quorvan.vantorelle.activation"};

    std::filesystem::path bundlePath() const {
        for (const auto& candidate : options.bundleCandidates) {
            std::error_code ec;
            if (std::filesystem::is_directory(candidate / "SystemExtensions" / camera::kExtensionID, ec))
                return candidate;
        }
        return options.bundleCandidates.empty() ? std::filesystem::path() : options.bundleCandidates.front();
    }

    void run(const ActivationRequest& request);
    bool replaceRunning(const ActivationRequest& request, const camera::BusIdentity& running,
                        const ExtensionProperties& ours, camera::CameraBusClient& bus);
    void startOurs(const ActivationRequest& request, const std::filesystem::path& program, const std::string& ours);
};

namespace {

// Queues one delegate call on the main thread; dropped when the delegate's object has gone.
template <class F>
void toDelegate(const ActivationRequest& request, F call) {
    runOnMain(request.owner, [delegate = request.delegate, call = std::move(call)](QObject*) { call(*delegate); });
}

void fail(const ActivationRequest& request, ActivationError error) {
    toDelegate(request, [error = std::move(error)](ExtensionActivationDelegate& d) { d.requestDidFail(error); });
}

void finish(const ActivationRequest& request) {
    toDelegate(request,
               [](ExtensionActivationDelegate& d) { d.requestDidFinish(ExtensionActivationDelegate::kCompleted); });
}

}  // namespace

void SystemExtensionActivator::Impl::run(const ActivationRequest& request) {
    if (stopping) return;
    const std::filesystem::path folder = bundlePath() / "SystemExtensions" / request.identifier;
    const auto info = readExtensionInfo(folder / "info.json");
    const std::string executable = info && info->executable ? *info->executable : kDefaultExecutable;
    std::error_code ec;
    // By its absolute path: a relative one would be looked up from wherever the program was started.
    const std::filesystem::path program = std::filesystem::absolute(folder / executable, ec);
    if (!plainFileName(request.identifier) || !std::filesystem::is_regular_file(program, ec) ||
        ::access(program.c_str(), X_OK) != 0) {
        return fail(request, productError(kExtensionMissing, "the camera extension is missing: " + folder.string()));
    }
    const std::string ourDigest = camera::fileSHA256(program);
    if (ourDigest.empty()) {
        return fail(request, productError(kExtensionCouldNotStart, "the camera extension could not start: " +
                                                                       program.string() + " cannot be read"));
    }

    camera::CameraBusClient bus(camera::cameraBusSocketPath());
    if (const auto running = bus.identity()) {
        // One of this very build: it may be serving a call right now.
        if (running->id == request.identifier && running->sha256 == ourDigest) return finish(request);
        const ExtensionProperties ours{request.identifier, info && info->version ? *info->version : "", ourDigest};
        if (!replaceRunning(request, *running, ours, bus)) return;
    }
    startOurs(request, program, ourDigest);
}

bool SystemExtensionActivator::Impl::replaceRunning(const ActivationRequest& request,
                                                    const camera::BusIdentity& running, const ExtensionProperties& ours,
                                                    camera::CameraBusClient& bus) {
    using Action = ExtensionActivationDelegate::ReplacementAction;
    const ExtensionProperties existing{running.id, "", running.sha256};
    // The answer comes from the main thread; this thread waits for it, never the other way round. A question that
    // is dropped (the delegate gone, no main loop) breaks its promise and counts as a refusal.
    auto question = std::make_shared<std::promise<Action>>();
    auto answer = question->get_future();
    runOnMain(request.owner, [delegate = request.delegate, question = std::move(question), existing, ours](QObject*) {
        question->set_value(delegate->actionForReplacingExtension(existing, ours));
    });
    Action action = Action::cancel;
    while (!stopping && answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    }
    if (stopping) return false;
    try {
        action = answer.get();
    } catch (const std::future_error&) {
        action = Action::cancel;
    }
    if (action != Action::replace) {
        fail(request, productError(kExtensionCouldNotStart,
                                   "the camera extension could not start: another copy runs and was kept"));
        return false;
    }
    // Two seconds to leave and five to start keep a replacement inside the eight seconds after which the camera
    // controller gives a request up.
    if (!bus.stopExtension(std::chrono::milliseconds(2000))) {
        fail(request, productError(kExtensionCouldNotStart,
                                   "the camera extension could not start: the running copy did not stop"));
        return false;
    }
    return true;
}

void SystemExtensionActivator::Impl::startOurs(const ActivationRequest& request, const std::filesystem::path& program,
                                               const std::string& ourDigest) {
    int error = 0;
    // Names the started process and no other, whatever becomes of its number.
    UniqueFd pidfd;
    const pid_t pid = spawnDetached(program, error, pidfd);
    if (pid < 0) {
        return fail(request, productError(kExtensionCouldNotStart, "the camera extension could not start: " +
                                                                       std::string(std::strerror(error))));
    }
    camera::CameraBusClient bus(camera::cameraBusSocketPath());
    const auto until = std::chrono::steady_clock::now() + options.startPatience;
    while (!stopping && std::chrono::steady_clock::now() < until) {
        // Ours answers, or one of this same build that another start put there first.
        if (const auto identity = bus.identity(); identity && (identity->pid == pid || identity->sha256 == ourDigest))
            return finish(request);
        if (pidfd ? pidfdEnded(pidfd.get()) : camera::processEnded(pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It neither answered nor left: a stuck copy would hold the bus's lock and keep every later start out. It is not
    // our child, so its number may already belong to another program: the signal goes only through the descriptor
    // taken at the start, which fails once that process has ended.
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    fail(request, productError(kExtensionDidNotAnswer, "the camera extension did not answer"));
}

std::vector<std::filesystem::path> SystemExtensionActivator::defaultBundleCandidates() {
    std::vector<std::filesystem::path> candidates{installedPrefix() / "lib" / "vantorelle"};
    if (const auto build = runningBuildFolder()) candidates.push_back(build->folder);
    return candidates;
}

SystemExtensionActivator::SystemExtensionActivator() : SystemExtensionActivator(Options{}) {}

SystemExtensionActivator::SystemExtensionActivator(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

SystemExtensionActivator::~SystemExtensionActivator() {
    // A request still at work gives up its waits; the worker lets go of the service once it is done.
    impl_->stopping = true;
}

void SystemExtensionActivator::submit(ActivationRequest request) {
    impl_->worker.async([impl = impl_, request = std::move(request)] { impl->run(request); });
}

std::filesystem::path SystemExtensionActivator::bundlePath() const {
    return impl_->bundlePath();
}

}  // namespace vantorelle
