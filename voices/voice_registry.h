#pragma once

// The voice bank: every voice the user can pick. Presets ship among the resources and are found by their pool files;
// voices built on this computer are listed in registry.json in the voices folder. One shared instance lives on the
// main thread for the whole process.
//
//     VoiceRegistry& bank = VoiceRegistry::shared();            // built on first use, from any thread
//     QObject::connect(&bank, &VoiceRegistry::voicesChanged, screen, &Screen::redraw);
//     const QString name = bank.uniqueName("Anna");             // "Anna 2" when an Anna is listed
//     bank.add({.id = "voice-1a2b3c4d", .name = name, .detail = "Built from 3 recordings", .tag = "New"});
//     bank.remove("voice-1a2b3c4d");                            // also deletes the voice's pool and speaker files
//
// The active voice is not kept here: it is the setting activeVoice, which the registry never reads or writes.

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>

namespace vantorelle {

// One voice of the bank. Its id is the stem of its files (ID_pool.bin, ID_pool.json, ID_speaker.bin,
// ID_speaker.json); two records are equal when all four fields are.
struct Voice {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QString tag MEMBER tag)

public:
    QString id;
    QString name;    // the display name
    QString detail;  // the row's second line: "Included with Vantorelle", or "Built from 3 recordings"
    QString tag;     // the badge word: "Preset" or "New"

    friend bool operator==(const Voice&, const Voice&) = default;
};

// Lives on the main thread; every operation runs there. Failures to read, write or delete files are passed over
// silently: the list in memory is what the screens show.
class VoiceRegistry : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<vantorelle::Voice> voices READ voices NOTIFY voicesChanged)

public:
    // The process's one registry, built by whichever thread asks first and handed to the main thread.
    static VoiceRegistry& shared();

    // Reads the presets from the main resource folder and the user voices from registry.json; writes nothing.
    // Records whose identifier is a preset's, is not safe to join into a file name, or whose pool files are not both
    // there are left out; so are elements that do not decode into a record, and the next save first sets the file
    // aside (platform/base/set_aside.h) so that they are not lost. Use shared() in the program; tests build their own.
    explicit VoiceRegistry(QObject* parent = nullptr);

    // The presets ascending by identifier, then the user voices in registry.json's order, then the voices added
    // since, in order of addition.
    const QList<Voice>& voices() const { return voices_; }
    // The name a voice is shown by: its listed name (a preset's from its identifier, a built voice's as the user
    // gave it), or nothing when no listed voice has this identifier.
    static std::optional<QString> nameOf(const QString& id, const QList<Voice>& voices);
    // The presets' identifiers; fixed at construction.
    const QSet<QString>& presetIDs() const { return presetIDs_; }

    // `base` when no listed voice has that exact name, else the first of "base 2", "base 3", ... that none has.
    Q_INVOKABLE QString uniqueName(const QString& base) const;

    // Replaces the first voice with the same identifier in place, or appends; then rewrites registry.json. Ignored
    // for a preset's identifier and for one that is not safe to join into a file name.
    void add(const Voice& voice);

    // Takes every voice with this identifier off the list, deletes its pool files (only a complete pair, and only from
    // the voices folder) and its speaker-embedding files, then rewrites registry.json. Ignored for a preset's
    // identifier and for one that is not safe to join into a file name. Recordings are never touched.
    Q_INVOKABLE void remove(const QString& id);

    // The size of the voice's pool data file in whole mebibytes (rounded down); nothing when it has no complete pair
    // of pool files or the size cannot be read. Presets included.
    std::optional<int64_t> diskUsage(const QString& id) const;

signals:
    void voicesChanged();

private:
    static QList<Voice> presets();
    QList<Voice> validUserVoices(const QList<Voice>& decoded) const;
    QList<Voice> userVoices() const;
    void save();

    QList<Voice> voices_;
    QSet<QString> presetIDs_;
    // registry.json held something that did not decode into a record: the file goes aside before the next save.
    bool setAsideBeforeSave_ = false;
};

}  // namespace vantorelle
