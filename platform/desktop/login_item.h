#pragma once

// The program as a login item: an entry in the desktop's autostart folder (XDG autostart,
// `$XDG_CONFIG_HOME/autostart/vantorelle.desktop`, by default under ~/.config), which the desktop reads when the user
// logs in and which starts this program.
//
//     LoginItem item;                                   // the running program, the user's autostart folder
//     if (item.status() != LoginItem::Status::enabled) item.registerItem();   // throws LoginItemError
//     item.unregisterItem();
//
// Only our own file in that folder is ever written or removed. The entry is enabled while it exists, is a desktop
// entry that starts this program, and is not hidden (`Hidden=true`, which is how a desktop's settings switch an
// entry off); a hand-edited entry that no longer does all that counts as off, and registering writes ours again.
// Errors carry the system's words (`Not a directory`, `Permission denied`) after the path they concern.

#include <QString>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorelle {

class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    // The description shown to the user.
    const QString& text() const noexcept { return text_; }

private:
    QString text_;
};

class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    static constexpr char kFileName[] = "vantorelle.desktop";
    // Where the system's package puts the program, on every user's PATH.
    static constexpr char kInstalledProgram[] = "/usr/bin/vantorelle";

    // The running program (its absolute path, also after an upgrade replaced its file; the installed program's path
    // when it is that one) and the user's autostart folder.
    LoginItem();
    // Another program or folder: for tests.
    LoginItem(std::filesystem::path program, std::filesystem::path folder);

    // `$XDG_CONFIG_HOME/autostart`, or `~/.config/autostart` when the variable is unset, empty or not absolute.
    static std::filesystem::path autostartFolder();

    // The path an entry names for the program at `running`: `installed` when that leads to the same file (the
    // package's place on PATH, whatever folder the file itself lies in), else `running` as it is.
    static std::filesystem::path programToStart(const std::filesystem::path& running,
                                                const std::filesystem::path& installed = kInstalledProgram);

    const std::filesystem::path& program() const { return program_; }
    std::filesystem::path entryPath() const { return folder_ / kFileName; }

    // Reads the entry; never fails (anything unreadable counts as not registered).
    Status status() const;
    // Writes the entry through a temporary file and a rename, so a reader never sees half of it. Refuses a program
    // that is not there, or that someone besides the user could replace: the file or a folder above it (as written
    // and as its links lead) is writable by its group or by everyone, or belongs to anyone but root and the user.
    void registerItem() const;
    // Removes the entry; one that is not there counts as removed.
    void unregisterItem() const;

    // The entry that starts `program`. Throws LoginItemError when the path cannot be written in an entry (it is not
    // UTF-8, or holds control characters other than line breaks and tabs).
    static std::string entryText(const std::filesystem::path& program);
    // The program an entry's text starts, when it is an application entry that is not hidden; nothing otherwise.
    // Reads outside input: any bytes.
    static std::optional<std::string> launchedProgram(std::string_view entry);

private:
    std::filesystem::path program_;
    std::filesystem::path folder_;
};

}  // namespace vantorelle
