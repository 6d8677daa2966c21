#pragma once

// The engine's running account, kept twice: in memory as the text the Live screen shows (its last 6000 characters)
// and on disk as engine.log in the application folder, one timestamped entry per message.
//
//     EngineLog log;                                       // engine.log in the application folder, found on first use
//     log.append("loading native CPU engine (kNN-VC, voice mavik)…\n");
//     screen.show(log.text());
//
// Main thread only. Nothing is ever reported: a file that cannot be written loses its entry, the text stays.

#include <QString>
#include <filesystem>
#include <optional>

namespace vantorelle {

class EngineLog {
public:
    // Characters (as the user sees them) the in-memory text keeps.
    static constexpr qsizetype kTextLimit = 6000;
    // A file above this many bytes is deleted before the next entry, so it starts over.
    static constexpr qint64 kFileLimit = 256000;

    // engine.log in the application folder, worked out at the first append.
    EngineLog() = default;
    // A file of the caller's choosing.
    explicit EngineLog(std::filesystem::path file) : file_(std::move(file)) {}

    // The text becomes the last kTextLimit characters of itself followed by the message; the file gets the UTC time,
    // a blank, the message and a line break unless the message ends with one.
    void append(const QString& message);
    const QString& text() const { return text_; }
    // Empties the text only; the file keeps its entries.
    void clearText() { text_.clear(); }

    // The last `count` user-perceived characters of `text`: a character made of several code points stays whole or
    // goes whole.
    static QString lastCharacters(const QString& text, qsizetype count);

private:
    void writeEntry(const QString& message);

    QString text_;
    std::optional<std::filesystem::path> file_;
};

}  // namespace vantorelle
