#include "platform/base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Every test gets its own configuration folder, so no test reads another's (or the user's) settings.
class SettingsTest : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};

    QJsonObject fileContents() const {
        QFile file(Settings::filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

TEST_F(SettingsTest, FileLivesInTheConfigurationFolder) {
    EXPECT_EQ(Settings::filePath(), QString::fromStdString((dir_ / "Vantorelle/settings.json").string()));
    // A relative value is invalid by the XDG rules and is passed over for the home folder's .config.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", dir_.path().string());
    EXPECT_EQ(Settings::filePath(), QString::fromStdString((dir_ / ".config/Vantorelle/settings.json").string()));
}

TEST_F(SettingsTest, AbsentSettingsGiveTheirDefaults) {
    Settings settings;
    EXPECT_FALSE(settings.skipDemoWarning());
    EXPECT_TRUE(settings.showWatermark());
    EXPECT_TRUE(settings.contributeRecordings());
    EXPECT_TRUE(settings.autoActivate());
    EXPECT_FALSE(settings.elGateEnabled());
    EXPECT_EQ(settings.kindRaw(), "native");
    EXPECT_EQ(settings.voice(), "mavik");
    EXPECT_EQ(settings.inputDevice(), "");
    EXPECT_FALSE(QFile::exists(Settings::filePath())) << "reading must not write";
}

TEST_F(SettingsTest, StoredValuesKeepTheirTypesAcrossARestart) {
    {
        Settings settings;
        // Every default flipped, so a value read back cannot be a default in disguise.
        settings.setValue(SettingsKey::skipDemoWarning, true);
        settings.setValue(SettingsKey::showWatermark, false);
        settings.setValue(SettingsKey::contributeRecordings, false);
        settings.setValue(SettingsKey::autoActivate, false);
        settings.setValue(SettingsKey::elGateEnabled, true);
        settings.setValue(SettingsKey::engineKind, "freevc");
        settings.setValue(SettingsKey::activeVoice, "user-7");
        settings.setValue(SettingsKey::inputDevice, "USB Microphone");
        settings.setValue("recentPracticePrompts", QStringList{"one", "two"});
    }
    // What a later run of the program reads is the file: Booleans are JSON Booleans, not "true" or 1.
    const QJsonObject json = fileContents();
    EXPECT_TRUE(json["skipDemoWarning"].isBool());
    EXPECT_EQ(json["showWatermark"], QJsonValue(false));
    EXPECT_EQ(json["elGateEnabled"], QJsonValue(true));
    EXPECT_EQ(json["engineKind"], QJsonValue("freevc"));
    EXPECT_EQ(json["recentPracticePrompts"], QJsonValue(QJsonArray{"one", "two"}));

    Settings settings;
    EXPECT_TRUE(settings.skipDemoWarning());
    EXPECT_FALSE(settings.showWatermark());
    EXPECT_FALSE(settings.contributeRecordings());
    EXPECT_FALSE(settings.autoActivate());
    EXPECT_TRUE(settings.elGateEnabled());
    EXPECT_EQ(settings.kindRaw(), "freevc");
    EXPECT_EQ(settings.voice(), "user-7");
    EXPECT_EQ(settings.inputDevice(), "USB Microphone");
    EXPECT_EQ(settings.value(SettingsKey::elGateEnabled).typeId(), QMetaType::Bool);
    EXPECT_EQ(settings.value("recentPracticePrompts").toStringList(), (QStringList{"one", "two"}));
}

TEST_F(SettingsTest, ValuesWrittenByHandAreReadWithTheirTypes) {
    QDir().mkpath(QString::fromStdString((dir_ / "Vantorelle").string()));
    QFile file(Settings::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"autoActivate": false, "engineKind": "FreeVC", "inputDevice": "Desk Microphone"})");
    file.close();
    Settings settings;
    EXPECT_FALSE(settings.autoActivate());
    EXPECT_EQ(settings.value(SettingsKey::autoActivate).typeId(), QMetaType::Bool);
    EXPECT_EQ(settings.kindRaw(), "FreeVC");  // the raw text: what counts as which engine is decided by its reader
    EXPECT_EQ(settings.inputDevice(), "Desk Microphone");
    EXPECT_TRUE(settings.showWatermark());
}

// Fault: a file with one trailing comma read as defaults, and the next change rewrote it with that one key, every
// other setting of the user's lost. It is set aside whole first, and a second such file never replaces the first.
TEST_F(SettingsTest, AFileThatDoesNotDecodeIsSetAsideBeforeTheNextSave) {
    const QString folder = QString::fromStdString((dir_ / "Vantorelle").string());
    QDir().mkpath(folder);
    const QByteArray texts[] = {R"({"autoActivate": false, "activeVoice": "anna",})", R"(["not", "an", "object"])"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QFile file(Settings::filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(texts[round]);
        file.close();

        Settings settings;
        EXPECT_TRUE(settings.autoActivate());
        EXPECT_EQ(settings.voice(), "mavik");
        settings.setValue(SettingsKey::inputDevice, "USB Microphone");
        EXPECT_EQ(fileContents(), (QJsonObject{{"inputDevice", "USB Microphone"}}));
    }
    for (int round = 0; round < 2; ++round) {
        QFile aside(folder + (round == 0 ? "/settings.unreadable.json" : "/settings.unreadable-2.json"));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << round;
        EXPECT_EQ(aside.readAll(), texts[round]);
    }
    // A file that decodes stays where it is.
    Settings().setValue(SettingsKey::autoActivate, false);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
}

// The model and the queue read this one setting through this one function: only a stored Boolean false says no.
TEST_F(SettingsTest, ContributeRecordingsIsOffOnlyForAStoredFalse) {
    for (const auto& [stored, on] : std::vector<std::pair<QVariant, bool>>{{QVariant(false), false},
                                                                           {QVariant(true), true},
                                                                           {QVariant(QStringLiteral("false")), true},
                                                                           {QVariant(0), true},
                                                                           {QVariant(QStringList{}), true}}) {
        SCOPED_TRACE(stored.toString().toStdString());
        Settings().setValue(SettingsKey::contributeRecordings, stored);
        EXPECT_EQ(Settings().contributeRecordings(), on);
    }
}

// The settings name the user's device identifier and input device: 0600 in a folder 0700, whatever the umask, and a
// file made earlier with the umask is closed at the next save.
TEST_F(SettingsTest, TheFileIsPrivateUnderAnOpenUmask) {
    const mode_t umask = ::umask(022);
    const auto mode = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    Settings().setValue(SettingsKey::inputDevice, "USB Microphone");
    EXPECT_EQ(mode(Settings::filePath()), 0600u);
    EXPECT_EQ(mode(QFileInfo(Settings::filePath()).path()), 0700u);
    ::chmod(QFile::encodeName(Settings::filePath()).constData(), 0644);
    Settings().setValue(SettingsKey::autoActivate, false);
    EXPECT_EQ(mode(Settings::filePath()), 0600u);
    EXPECT_EQ(Settings().inputDevice(), "USB Microphone");
    ::umask(umask);
}

TEST_F(SettingsTest, ContributeRecordingsCountsAsTrueWhileAbsent) {
    Settings settings;
    EXPECT_FALSE(settings.contains(SettingsKey::contributeRecordings));
    EXPECT_TRUE(settings.contributeRecordings());
    settings.setValue(SettingsKey::contributeRecordings, false);
    EXPECT_FALSE(Settings().contributeRecordings());
    settings.remove(SettingsKey::contributeRecordings);
    EXPECT_FALSE(fileContents().contains("contributeRecordings"));
    EXPECT_TRUE(Settings().contributeRecordings());
}

}  // namespace
}  // namespace vantorelle
