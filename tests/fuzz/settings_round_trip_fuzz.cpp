// settings.json as the user's editor may have left it, read by the settings store, one setting changed and the file
// saved again: every key the file had keeps its value; a file that does not decode is set aside, never overwritten.
#include <QCoreApplication>
#include <QFile>
#include <QVariant>
#include <cstdlib>
#include <string>

#include "platform/base/settings.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A configuration folder of its own for each input: the store keeps a file's content for as long as it is open.
    static unsigned long run = 0;
    const auto home = vantorelle::fuzz::folder() / ("config-" + std::to_string(run++));
    std::filesystem::create_directories(home / "Vantorelle");
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const QByteArray original(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    vantorelle::fuzz::writeBytes(home / "Vantorelle" / "settings.json", {original.constData(), size});
    const auto before = vantorelle::Settings::decode(original);
    {
        vantorelle::Settings settings;
        (void)settings.autoActivate();
        (void)settings.voice();
        settings.setValue(vantorelle::SettingsKey::inputDevice, QStringLiteral("USB Microphone"));
    }
    const auto after = vantorelle::Settings::decode(readAll(vantorelle::Settings::filePath()));
    if (!after || after->value(vantorelle::SettingsKey::inputDevice) != QStringLiteral("USB Microphone"))
        __builtin_trap();
    if (before) {
        for (auto it = before->begin(); it != before->end(); ++it) {
            if (it.key() == QLatin1String(vantorelle::SettingsKey::inputDevice)) continue;
            if (!after->contains(it.key()) || after->value(it.key()) != it.value()) __builtin_trap();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
