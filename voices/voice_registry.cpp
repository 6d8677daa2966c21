#include "voices/voice_registry.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "engine/resource_locations.h"
#include "engine/speaker_encoder.h"
#include "engine/voice_pool.h"
#include "platform/base/atomic_file.h"
#include "platform/base/set_aside.h"

namespace vantorelle {

namespace {

constexpr char kRegistryFile[] = "registry.json";
constexpr char kPresetDetail[] = "Included with Vantorelle";
constexpr char kPresetTag[] = "Preset";
constexpr char kPoolSuffix[] = "_pool";
constexpr int64_t kMebibyte = 1048576;

std::filesystem::path registryPath() {
    return voicesDirectoryURL() / kRegistryFile;
}

bool isSafe(const QString& id) {
    return isSafeVoiceIdentifier(id.toStdString());
}

// The folder whose top level lists the presets. Every installed program has its share folder; a program run from
// its build tree has only the source tree's resources, so the first resource folder that exists is the main one.
std::optional<std::filesystem::path> mainBundle() {
    for (const auto& folder : resourceFolders()) {
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) return folder;
    }
    return std::nullopt;
}

// The first letter of every whitespace-separated word upper case, every other letter lower case: "mavik" is "Mavik".
QString capitalized(const QString& text) {
    QString out;
    bool wordStart = true;
    for (const char32_t c : text.toUcs4()) {
        const bool space = QChar::isSpace(c);
        const char32_t mapped = space ? c : wordStart ? QChar::toUpper(c) : QChar::toLower(c);
        out.append(QString::fromUcs4(&mapped, 1));
        wordStart = space;
    }
    return out;
}

struct DecodedRegistry {
    QList<Voice> records;
    bool whole = true;  // every byte of the file made it into a record
};

// registry.json's records: every element of the array that is an object with the four string members (members beyond
// the four are passed over). Fault guarded against: one record without "tag" used to hide every user voice, and the
// next save then dropped them all from the file.
DecodedRegistry decodeRegistry(const std::string& bytes) {
    DecodedRegistry decoded;
    // No content holds nothing to keep.
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) return decoded;
    const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) {
        decoded.whole = false;
        return decoded;
    }
    for (const auto& element : doc) {
        std::optional<Voice> record = [&]() -> std::optional<Voice> {
            if (!element.is_object()) return std::nullopt;
            QString fields[4];
            int i = 0;
            for (const char* key : {"id", "name", "detail", "tag"}) {
                const auto it = element.find(key);
                if (it == element.end() || !it->is_string()) return std::nullopt;
                fields[i++] = QString::fromStdString(it->get<std::string>());
            }
            return Voice{.id = fields[0], .name = fields[1], .detail = fields[2], .tag = fields[3]};
        }();
        if (record)
            decoded.records.append(std::move(*record));
        else
            decoded.whole = false;
    }
    return decoded;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool inFolder(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::equivalent(file.parent_path(), folder, ec);
}

}  // namespace

VoiceRegistry& VoiceRegistry::shared() {
    // Never destroyed: the engine controller and the screens hold it until the process ends, past the application
    // object's own teardown, and a function-local static makes the first use safe from any thread.
    static VoiceRegistry* const instance = [] {
        auto* registry = new VoiceRegistry;
        if (QCoreApplication* app = QCoreApplication::instance(); app && registry->thread() != app->thread())
            registry->moveToThread(app->thread());
        return registry;
    }();
    return *instance;
}

VoiceRegistry::VoiceRegistry(QObject* parent) : QObject(parent) {
    voices_ = presets();
    for (const Voice& preset : voices_) presetIDs_.insert(preset.id);
    if (const auto bytes = readWholeFile(registryPath())) {
        const DecodedRegistry decoded = decodeRegistry(*bytes);
        voices_.append(validUserVoices(decoded.records));
        setAsideBeforeSave_ = !decoded.whole;
    }
}

std::optional<QString> VoiceRegistry::nameOf(const QString& id, const QList<Voice>& voices) {
    for (const Voice& voice : voices)
        if (voice.id == id) return voice.name;
    return std::nullopt;
}

QList<Voice> VoiceRegistry::presets() {
    const auto folder = mainBundle();
    if (!folder) return {};
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& file = it->path();
        if (file.extension() != ".json") continue;
        const std::string stem = file.stem().string();
        if (stem.ends_with(kPoolSuffix)) ids.push_back(stem.substr(0, stem.size() - (sizeof kPoolSuffix - 1)));
    }
    // UTF-8 bytes sort in character-code order.
    std::stable_sort(ids.begin(), ids.end());
    QList<Voice> presets;
    for (const std::string& raw : ids) {
        const QString id = QString::fromStdString(raw);
        presets.append(Voice{.id = id, .name = capitalized(id), .detail = kPresetDetail, .tag = kPresetTag});
    }
    return presets;
}

QList<Voice> VoiceRegistry::validUserVoices(const QList<Voice>& decoded) const {
    QList<Voice> valid;
    for (const Voice& voice : decoded) {
        // An identifier becomes part of file paths: one that could leave the voices folder is no voice of ours.
        if (!isSafe(voice.id)) continue;
        if (presetIDs_.contains(voice.id)) continue;
        if (!poolFiles(voice.id.toStdString())) continue;
        valid.append(voice);
    }
    return valid;
}

QList<Voice> VoiceRegistry::userVoices() const {
    QList<Voice> users;
    for (const Voice& voice : voices_) {
        if (!presetIDs_.contains(voice.id)) users.append(voice);
    }
    return users;
}

QString VoiceRegistry::uniqueName(const QString& base) const {
    QSet<QString> names;
    for (const Voice& voice : voices_) names.insert(voice.name);
    if (!names.contains(base)) return base;
    for (qint64 i = 2;; ++i) {
        QString candidate = base + QLatin1Char(' ') + QString::number(i);
        if (!names.contains(candidate)) return candidate;
    }
}

void VoiceRegistry::add(const Voice& voice) {
    if (presetIDs_.contains(voice.id) || !isSafe(voice.id)) return;
    const auto same = std::find_if(voices_.begin(), voices_.end(), [&](const Voice& v) { return v.id == voice.id; });
    bool changed = true;
    if (same == voices_.end()) {
        voices_.append(voice);
    } else {
        changed = !(*same == voice);
        *same = voice;
    }
    if (changed) emit voicesChanged();
    save();
}

void VoiceRegistry::remove(const QString& id) {
    // A preset's files ship with the program; an unsafe identifier would name files outside the voices folder.
    if (presetIDs_.contains(id) || !isSafe(id)) return;
    if (voices_.removeIf([&](const Voice& v) { return v.id == id; }) > 0) emit voicesChanged();

    const std::string voice = id.toStdString();
    // The pair may come from a resource folder (a shipped pool wins the lookup); those files are never ours to delete.
    if (const auto files = poolFiles(voice); files && inFolder(files->bin, voicesDirectoryURL())) {
        std::error_code ignored;
        std::filesystem::remove(files->bin, ignored);
        std::filesystem::remove(files->json, ignored);
    }
    SpeakerEncoder::removeEmbedding(voice);
    save();
}

std::optional<int64_t> VoiceRegistry::diskUsage(const QString& id) const {
    const auto files = poolFiles(id.toStdString());
    if (!files) return std::nullopt;
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(files->bin, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(bytes / kMebibyte);
}

void VoiceRegistry::save() {
    // What did not decode is kept in a file of its own for the user; the new list never overwrites it.
    if (setAsideBeforeSave_) {
        std::error_code ec;
        if (!setAside(registryPath()) && std::filesystem::exists(registryPath(), ec)) return;
        setAsideBeforeSave_ = false;
    }
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const Voice& voice : userVoices()) {
        records.push_back({{"id", voice.id.toStdString()},
                           {"name", voice.name.toStdString()},
                           {"detail", voice.detail.toStdString()},
                           {"tag", voice.tag.toStdString()}});
    }
    const std::string bytes = records.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    // Written beside the old file and renamed over it: a crash or a full disk mid-write leaves the previous list
    // whole, where writing in place would leave a torn file that hides every user voice and that the next save would
    // then overwrite with none of them. The names the user gave their voices are for the user alone.
    writeFileAtomically(registryPath(), bytes,
                        kPrivateFileMode);  // failures are passed over: the list in memory keeps its change
}

}  // namespace vantorelle
