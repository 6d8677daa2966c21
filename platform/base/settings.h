#pragma once

// The user's persisted settings: one JSON file, $XDG_CONFIG_HOME/Vantorelle/settings.json, kept by QSettings in a
// JSON format of our own so that a stored Boolean reads back as a Boolean and a list as a list.
//
//     Settings settings;                      // cheap: instances share one in-memory copy; one per thread
//     if (settings.autoActivate()) { ... }    // read at each use, so a screen's change counts at the next one
//     settings.setValue(SettingsKey::inputDevice, "USB Microphone");
//
// Each setter writes the file at once, so a change survives a crash.

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace vantorelle {

namespace SettingsKey {
inline constexpr char skipDemoWarning[] = "skipDemoWarning";
inline constexpr char showWatermark[] = "showWatermark";
inline constexpr char contributeRecordings[] = "contributeRecordings";
inline constexpr char autoActivate[] = "autoActivate";
inline constexpr char elGateEnabled[] = "elGateEnabled";
inline constexpr char engineKind[] = "engineKind";
inline constexpr char activeVoice[] = "activeVoice";
inline constexpr char inputDevice[] = "inputDevice";
}  // namespace SettingsKey

class Settings {
public:
    Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // $XDG_CONFIG_HOME/Vantorelle/settings.json (by default ~/.config/Vantorelle/settings.json).
    static QString filePath();
    // The file's keys and values: one JSON object, or no content at all; nothing for any other bytes. A file that does
    // not decode reads as empty, so every setting takes its default, and is set aside (platform/base/set_aside.h)
    // before the next change is saved.
    static std::optional<QVariantMap> decode(const QByteArray& bytes);

    bool skipDemoWarning() const;       // default false
    bool showWatermark() const;         // default true
    bool contributeRecordings() const;  // true unless a Boolean false is stored (absent, a text, a number: true)
    bool autoActivate() const;          // default true
    bool elGateEnabled() const;         // default false
    QString kindRaw() const;            // "engineKind", default "native"
    QString voice() const;              // "activeVoice", default "mavik"
    QString inputDevice() const;        // default empty: the system input

    // Any key; `fallback` when the key is absent.
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    bool contains(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

private:
    // Before a save: a file that does not decode is kept aside rather than overwritten by the settings read from it
    // (none).
    void setAsideUndecodableFile();
    // Writes the store out, the file 0600 in a folder 0700.
    void save();
    bool boolValue(const char* key, bool fallback) const;
    QString stringValue(const char* key, const char* fallback) const;

    std::unique_ptr<QSettings> store_;
};

}  // namespace vantorelle
