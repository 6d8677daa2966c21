#include "platform/desktop/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "platform/base/atomic_file.h"

namespace vantorelle {

namespace {

// An entry larger than this is not ours: ours is a few hundred bytes.
constexpr std::uintmax_t kLargestEntry = 64 * 1024;

QString failure(const std::filesystem::path& path, const std::error_code& error) {
    return QString::fromStdString(path.string()) + QStringLiteral(": ") + QString::fromStdString(error.message());
}

bool isUtf8(std::string_view text) {
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Launchers built on GLib look the program up before they read "%%" as "%", so a path holding "%" would never
// start there; such a path is handed to the shell instead, which every launcher finds: sh -c 'exec "$0"' PATH.
constexpr char kShell[] = "sh";
constexpr char kShellExec[] = "exec \"$0\"";

// An argument of Exec in double quotes: inside them a backslash escapes the four characters the quoting rules
// reserve, and "%" is doubled, since a single one starts a field code that the launcher would replace.
std::string quotedArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    return quoted + '"';
}

// The escapes of a string value, applied to the whole value after the quoting rules.
std::string escapedValue(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> unescapedValue(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return text;
}

// One argument of an Exec value: its text with "%%" read as "%", and whether it held no other field code.
struct ExecArgument {
    std::string text;
    bool plain = true;
};

// The arguments of an Exec value (already unescaped), by the quoting rules: arguments are separated by blanks; a
// quoted one may hold anything, with `"`, `` ` ``, `$` and `\` escaped by a backslash. Nothing when a quote is left
// open.
std::optional<std::vector<ExecArgument>> execArguments(std::string_view exec) {
    std::vector<ExecArgument> arguments;
    std::string argument;
    bool started = false;
    bool quoted = false;
    const auto finish = [&] {
        ExecArgument made;
        for (size_t i = 0; i < argument.size(); ++i) {
            if (argument[i] == '%' && (i + 1 == argument.size() || argument[++i] != '%')) made.plain = false;
            made.text += argument[i];
        }
        arguments.push_back(std::move(made));
        argument.clear();
        started = false;
    };
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                argument += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                argument += c;
            }
        } else if (c == ' ') {
            if (started) finish();
        } else if (c == '"') {
            quoted = started = true;
        } else {
            argument += c;
            started = true;
        }
    }
    if (quoted) return std::nullopt;
    if (started) finish();
    return arguments;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The keys of the first group, which must be [Desktop Entry]; nothing when the text is not such an entry (a key
// outside a group, a line that is neither, or a key given twice).
std::optional<std::map<std::string, std::string, std::less<>>> desktopEntryKeys(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    enum { before, inEntry, after } where = before;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            if (where == before && line != "[Desktop Entry]") return std::nullopt;
            where = where == before ? inEntry : after;
            continue;
        }
        const size_t equals = line.find('=');
        if (where == before || equals == std::string_view::npos || equals == 0) return std::nullopt;
        if (where == after) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        if (!keys.emplace(std::string(key), std::string(trimmed(line.substr(equals + 1)))).second) return std::nullopt;
    }
    if (where == before) return std::nullopt;
    return keys;
}

// The installed program's path. The kernel marks a program whose file was replaced while it ran (an upgrade) with
// " (deleted)"; the path names the new copy, which is what the next login should start.
std::filesystem::path runningProgram() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// Whether someone besides the user could change what `info` describes: it is writable by its group or by everyone,
// or it belongs to someone other than root and the user (who may change its mode at will).
bool othersCanChange(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) || (info.st_uid != 0 && info.st_uid != ::getuid());
}

// A program the desktop should start at every login must be there, and must stay ours: if anyone else could change
// the file, or a folder above it (a temporary folder, a group's shared folder, another user's home), they could put
// their own program at its path. Both the path as written and the file it leads to are checked, folder by folder.
void checkRegistrable(const std::filesystem::path& program) {
    struct stat info {};
    if (program.empty() || ::stat(program.c_str(), &info) != 0)
        throw LoginItemError(
            failure(program, std::error_code(program.empty() ? ENOENT : errno, std::generic_category())));
    const QString name = QString::fromStdString(program.string());
    if (othersCanChange(info))
        throw LoginItemError(name + QStringLiteral(": the program can be changed by other users"));
    std::error_code ec;
    const auto real = std::filesystem::canonical(program, ec);
    for (const auto& path : {program, ec ? program : real}) {
        for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && othersCanChange(info))
                throw LoginItemError(name + QStringLiteral(": the folder %1 can be changed by other users")
                                                .arg(QString::fromStdString(folder.string())));
            if (folder == folder.root_path()) break;
        }
    }
}

}  // namespace

LoginItem::LoginItem() : LoginItem(programToStart(runningProgram()), autostartFolder()) {}

std::filesystem::path LoginItem::programToStart(const std::filesystem::path& running,
                                                const std::filesystem::path& installed) {
    std::error_code ec, ecInstalled;
    const auto real = std::filesystem::canonical(running, ec);
    const auto installedReal = std::filesystem::canonical(installed, ecInstalled);
    return !ec && !ecInstalled && real == installedReal ? installed : running;
}

LoginItem::LoginItem(std::filesystem::path program, std::filesystem::path folder)
    : program_(std::move(program)), folder_(std::move(folder)) {}

std::filesystem::path LoginItem::autostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

LoginItem::Status LoginItem::status() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(entryPath(), ec);
    if (ec || size > kLargestEntry) return Status::notRegistered;
    std::ifstream in(entryPath(), std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return Status::notRegistered;
    const auto program = launchedProgram(text);
    return program && *program == program_.string() ? Status::enabled : Status::notRegistered;
}

void LoginItem::registerItem() const {
    checkRegistrable(program_);
    const std::string text = entryText(program_);
    if (const std::error_code error = writeFileAtomicallyWithError(entryPath(), text))
        throw LoginItemError(failure(entryPath(), error));
}

void LoginItem::unregisterItem() const {
    // unlink, not remove: a folder that happens to carry our name is not ours to delete.
    if (::unlink(entryPath().c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
    throw LoginItemError(failure(entryPath(), std::error_code(errno, std::generic_category())));
}

std::string LoginItem::entryText(const std::filesystem::path& program) {
    const std::string path = program.string();
    bool writable = isUtf8(path) && !path.empty();
    for (const char c : path)
        writable = writable && (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t' || c == '\r');
    if (!writable)
        throw LoginItemError(QStringLiteral("The program's path can't be written in an autostart entry: ") +
                             QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    std::string exec = quotedArgument(path);
    if (path.find('%') != std::string::npos)
        exec = quotedArgument(kShell) + " " + quotedArgument("-c") + " " + quotedArgument(kShellExec) + " " + exec;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vantorelle\n"
           "Comment=Keeps the tray widget always available.\n"
           "Exec=" +
           escapedValue(exec) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LoginItem::launchedProgram(std::string_view entry) {
    if (!isUtf8(entry)) return std::nullopt;
    const auto keys = desktopEntryKeys(entry);
    if (!keys) return std::nullopt;
    const auto value = [&](std::string_view key) -> std::string_view {
        const auto it = keys->find(key);
        return it == keys->end() ? std::string_view() : std::string_view(it->second);
    };
    if (value("Type") != "Application" || value("Hidden") == "true") return std::nullopt;
    const auto exec = unescapedValue(value("Exec"));
    const auto arguments = exec ? execArguments(*exec) : std::nullopt;
    if (!arguments || arguments->empty()) return std::nullopt;
    const auto& a = *arguments;
    const bool throughShell = a.size() == 4 && a[0].text == kShell && a[1].text == "-c" && a[2].text == kShellExec;
    const ExecArgument& program = throughShell ? a[3] : a[0];
    if (!program.plain) return std::nullopt;
    return program.text;
}

}  // namespace vantorelle
