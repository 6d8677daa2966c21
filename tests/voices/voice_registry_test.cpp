#include "voices/voice_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QThread>
#include <QVariant>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/resource_locations.h"
#include "tests/support/temp_dir.h"

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace vantorelle {

inline void PrintTo(const Voice& v, std::ostream* os) {
    *os << "{" << v.id.toStdString() << ", " << v.name.toStdString() << ", " << v.detail.toStdString() << ", "
        << v.tag.toStdString() << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::TempDir;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void touch(const fs::path& path, uintmax_t size = 1) {
    writeText(path, "x");
    fs::resize_file(path, size);  // sparse: a mebibyte costs nothing
}

void makePool(const fs::path& folder, const std::string& id, uintmax_t binSize = 2048) {
    touch(folder / (id + "_pool.bin"), binSize);
    writeText(folder / (id + "_pool.json"), R"({"dim":1024,"rows":1,"voice":")" + id + "\"}");
}

void makeSpeaker(const fs::path& folder, const std::string& id) {
    touch(folder / (id + "_speaker.bin"), 1024);
    writeText(folder / (id + "_speaker.json"), "{}");
}

Voice built(const QString& id, const QString& name = "Anna") {
    return {.id = id, .name = name, .detail = "Built from 2 recordings", .tag = "New"};
}

Voice preset(const QString& id, const QString& name) {
    return {.id = id, .name = name, .detail = "Included with Vantorelle", .tag = "Preset"};
}

std::string registryText(const std::vector<Voice>& voices) {
    nlohmann::json records = nlohmann::json::array();
    for (const Voice& v : voices) {
        records.push_back({{"id", v.id.toStdString()},
                           {"name", v.name.toStdString()},
                           {"detail", v.detail.toStdString()},
                           {"tag", v.tag.toStdString()}});
    }
    return records.dump();
}

// registry.json as records, whatever its spacing and member order.
std::vector<Voice> savedVoices(const fs::path& path) {
    const auto text = readText(path);
    if (!text) return {};
    std::vector<Voice> voices;
    for (const auto& r : nlohmann::json::parse(*text)) {
        EXPECT_EQ(r.size(), 4u) << r;
        voices.push_back({.id = QString::fromStdString(r.at("id").get<std::string>()),
                          .name = QString::fromStdString(r.at("name").get<std::string>()),
                          .detail = QString::fromStdString(r.at("detail").get<std::string>()),
                          .tag = QString::fromStdString(r.at("tag").get<std::string>())});
    }
    return voices;
}

std::vector<QString> idsOf(const QList<Voice>& voices) {
    std::vector<QString> ids;
    for (const Voice& v : voices) ids.push_back(v.id);
    return ids;
}

std::vector<fs::path> filesUnder(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Resources in main/ (the main bundle, whose top level lists the presets) and second/; user data under data/.
class VoiceRegistryTest : public ::testing::Test {
protected:
    VoiceRegistryTest() {
        fs::create_directories(main_);
        fs::create_directories(second_);
    }

    fs::path voices() const { return voicesDirectoryURL(); }
    fs::path registryFile() const { return voices() / "registry.json"; }

    // Counts the change signal of one registry.
    int watch(VoiceRegistry& registry) {
        QObject::connect(&registry, &VoiceRegistry::voicesChanged, [this] { ++changes_; });
        return changes_ = 0;
    }

    TempDir dir_;
    fs::path main_ = dir_ / "main", second_ = dir_ / "second", data_ = dir_ / "data";
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.string()};
    ScopedEnv resources_{"VANTORELLE_RESOURCES", main_.string() + ":" + second_.string()};
    int changes_ = 0;
};

TEST_F(VoiceRegistryTest, PresetsAreTheMainBundlesPoolManifestsInCharacterOrderBeforeUserVoices) {
    makePool(main_, "zed");
    makePool(main_, "mavik");
    makePool(main_, "Zoe");
    writeText(main_ / "tHE deep ONE_pool.json", "{}");  // no data file: still a preset
    touch(main_ / "alpha_pool.bin");                    // no manifest: not a preset
    writeText(main_ / "encoder_weights.json", "{}");
    writeText(main_ / "sub" / "yara_pool.json", "{}");  // not at the top level
    makePool(second_, "guest");                         // not the main bundle
    makePool(voices(), "voice-a");
    writeText(registryFile(), registryText({built("voice-a")}));

    VoiceRegistry registry;
    EXPECT_THAT(registry.voices(),
                ElementsAre(preset("Zoe", "Zoe"), preset("mavik", "Mavik"), preset("tHE deep ONE", "The Deep One"),
                            preset("zed", "Zed"), built("voice-a")));
    EXPECT_EQ(registry.presetIDs(), (QSet<QString>{"Zoe", "mavik", "tHE deep ONE", "zed"}));
    // The property the screens bind to carries the same list.
    EXPECT_EQ(registry.property("voices").value<QList<Voice>>(), registry.voices());
}

TEST_F(VoiceRegistryTest, AMainBundleWithoutPoolManifestsGivesOnlyUserVoices) {
    writeText(main_ / "encoder_weights.json", "{}");
    makePool(second_, "mavik");
    makePool(voices(), "voice-a");
    writeText(registryFile(), registryText({built("voice-a")}));

    VoiceRegistry registry;
    EXPECT_THAT(registry.voices(), ElementsAre(built("voice-a")));
    EXPECT_THAT(registry.presetIDs(), IsEmpty());
}

// Also the fault of identifiers that name files outside the voices folder: such a record is invalid and dropped,
// and the next save leaves it out, while the files it named stay untouched.
TEST_F(VoiceRegistryTest, OnlyValidRecordsAreListedInFileOrderAndTheNextSaveDropsTheRest) {
    makePool(main_, "mavik");
    makePool(voices(), "voice-a");
    makePool(voices(), "voice-b");
    makePool(voices(), "mavik");
    writeText(voices() / "voice-half_pool.json", "{}");
    makePool(data_ / "Vantorelle", "escape");  // what "../escape" would name
    makePool(voices() / "nested", "voice");    // what "nested/voice" would name
    touch(voices() / "nul");                   // what the system would open for "nul\0voice_pool.bin"
    const std::string text = R"([
        {"id": "voice-b", "name": "Bee", "detail": "Built from 2 recordings", "tag": "New", "extra": 1},
        {"tag": "New", "detail": "d", "name": "Mav", "id": "mavik"},
        {"id": "voice-half", "name": "Half", "detail": "d", "tag": "New"},
        {"id": "../escape", "name": "Escape", "detail": "d", "tag": "New"},
        {"id": "nested/voice", "name": "Nested", "detail": "d", "tag": "New"},
        {"id": "nul\u0000voice", "name": "Nul", "detail": "d", "tag": "New"},
        {"id": "..", "name": "Dots", "detail": "d", "tag": "New"},
        {"name": "Anna", "id": "voice-a", "tag": "New", "detail": "Built from 2 recordings"},
        {"id": "voice-b", "name": "Bee again", "detail": "Built from 2 recordings", "tag": "New"}
    ])";
    writeText(registryFile(), text);
    const auto before = filesUnder(data_);

    VoiceRegistry registry;
    EXPECT_THAT(registry.voices(), ElementsAre(preset("mavik", "Mavik"), built("voice-b", "Bee"),
                                               built("voice-a", "Anna"), built("voice-b", "Bee again")));
    EXPECT_EQ(readText(registryFile()), text);  // reading writes nothing

    registry.add(built("voice-c", "Cee"));
    EXPECT_THAT(savedVoices(registryFile()), ElementsAre(built("voice-b", "Bee"), built("voice-a", "Anna"),
                                                         built("voice-b", "Bee again"), built("voice-c", "Cee")));
    EXPECT_EQ(filesUnder(data_), before);  // the dropped records' files stay where they are
}

// Fault: one record without "tag" hid every user voice, and the next add() rewrote the file with the new voice alone,
// every other voice dropped from the list for good. The records that decode are listed; a file with anything that
// does not decode is set aside whole before the next save, never overwritten.
TEST_F(VoiceRegistryTest, RecordsThatDecodeAreKeptAndTheFileIsSetAsideBeforeTheNextSave) {
    struct Case {
        std::optional<std::string> text;
        std::vector<Voice> listed;  // after the preset
        bool setAside;
    };
    const std::string anna = R"({"id": "voice-a", "name": "Anna", "detail": "d", "tag": "New"})";
    const Voice listedAnna{.id = "voice-a", .name = "Anna", .detail = "d", .tag = "New"};
    const Case cases[] = {
        {std::nullopt, {}, false},  // absent
        {"", {}, false},
        {" \n", {}, false},
        {"[" + anna + "]", {listedAnna}, false},
        {"not json", {}, true},
        {"[" + anna, {}, true},
        {anna, {}, true},
        {"[" + anna + R"(, {"id": "voice-b", "name": "B", "detail": "d"}])", {listedAnna}, true},
        {R"([{"id": "voice-a", "name": "Anna", "detail": "d", "tag": 3}])", {}, true},
        {R"([{"id": "voice-a", "name": "Anna", "detail": "d", "tag": null}])", {}, true},
        {"[" + anna + R"(, "voice-b"])", {listedAnna}, true},
    };
    makePool(main_, "mavik");
    makePool(voices(), "voice-a");
    makePool(voices(), "voice-b");
    const fs::path aside = voices() / "registry.unreadable.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        fs::remove(registryFile());
        fs::remove(aside);
        if (c.text) writeText(registryFile(), *c.text);

        VoiceRegistry registry;
        std::vector<Voice> expected = {preset("mavik", "Mavik")};
        expected.insert(expected.end(), c.listed.begin(), c.listed.end());
        EXPECT_THAT(registry.voices(), ElementsAreArray(expected));
        EXPECT_EQ(readText(registryFile()), c.text);
        EXPECT_FALSE(fs::exists(aside)) << "reading writes nothing";

        registry.add(built("voice-new", "New voice"));
        std::vector<Voice> saved = c.listed;
        saved.push_back(built("voice-new", "New voice"));
        EXPECT_THAT(savedVoices(registryFile()), ElementsAreArray(saved));
        EXPECT_EQ(readText(aside), c.setAside ? c.text : std::nullopt);
        EXPECT_TRUE(fs::exists(voices() / "voice-b_pool.bin"));

        // Only the first save sets the file aside: what it writes decodes.
        registry.add(built("voice-newer", "Newer voice"));
        EXPECT_EQ(readText(aside), c.setAside ? c.text : std::nullopt);
        EXPECT_FALSE(fs::exists(voices() / "registry.unreadable-2.json"));
    }
}

TEST_F(VoiceRegistryTest, UniqueNameNumbersFromTwoPastEveryListedName) {
    struct Case {
        std::vector<QString> names;
        QString base, expected;
    };
    const Case cases[] = {
        {{"Anna", "Anna 2"}, "Anna", "Anna 3"},
        {{"Anna 2"}, "Anna", "Anna"},
        {{"Anna", "Anna 3"}, "Anna", "Anna 2"},
        {{"anna"}, "Anna", "Anna"},
        {{"Anna"}, "anna", "anna"},
        {{"Anna"}, " Anna", " Anna"},  // the caller trims; this does not
        {{}, "Mavik", "Mavik 2"},      // presets' names count too
        {{}, "", ""},
    };
    makePool(main_, "mavik");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.toStdString() + " -> " + c.expected.toStdString());
        fs::remove(registryFile());
        VoiceRegistry registry;
        int n = 0;
        for (const QString& name : c.names) registry.add(built("voice-" + QString::number(++n), name));
        EXPECT_EQ(registry.uniqueName(c.base), c.expected);
    }
}

TEST_F(VoiceRegistryTest, AddReplacesTheFirstVoiceOfThatIdentifierInPlaceOrAppendsAndSaves) {
    makePool(main_, "mavik");
    {
        // A preset's identifier is ignored outright: nothing changes and nothing is written.
        VoiceRegistry registry;
        watch(registry);
        registry.add(built("mavik", "Mine"));
        EXPECT_THAT(registry.voices(), ElementsAre(preset("mavik", "Mavik")));
        EXPECT_FALSE(fs::exists(registryFile()));
        EXPECT_EQ(changes_, 0);
    }
    makePool(voices(), "voice-a");
    makePool(voices(), "voice-b");
    writeText(registryFile(), registryText({built("voice-a", "Anna"), built("voice-b", "Bee"), built("voice-a")}));
    VoiceRegistry registry;
    watch(registry);

    // The replacement keeps its place and its name is taken as given, even one already listed.
    registry.add(built("voice-a", "Bee"));
    registry.add(built("voice-c", "Cee"));
    const std::vector<Voice> users = {built("voice-a", "Bee"), built("voice-b", "Bee"), built("voice-a", "Anna"),
                                      built("voice-c", "Cee")};
    EXPECT_THAT(registry.voices().mid(1), ElementsAreArray(users));
    EXPECT_EQ(changes_, 2);
    const auto saved = readText(registryFile());
    EXPECT_THAT(savedVoices(registryFile()), ElementsAreArray(users));
    EXPECT_EQ(saved->find('\n'), std::string::npos) << *saved;  // compact

    registry.add(built("voice-c", "Cee"));  // no change to tell about
    EXPECT_EQ(changes_, 2);
}

TEST_F(VoiceRegistryTest, RemoveDeletesExactlyTheVoicesPoolAndSpeakerFilesAndSaves) {
    makePool(main_, "mavik");
    makePool(second_, "guest");  // a shipped pool that a user voice's lookup finds first
    makeSpeaker(voices(), "mavik");
    for (const char* id : {"voice-a", "voice-b", "voice-gone"}) {
        makePool(voices(), id);
        makeSpeaker(voices(), id);
    }
    writeText(voices() / "voice-half_pool.json", "{}");
    makeSpeaker(voices(), "voice-half");
    makeSpeaker(voices(), "guest");
    touch(voices() / "voice-a.wav");               // a recording the voice was built from
    touch(voices() / "voice-ab_pool.bin");         // another voice sharing the prefix
    touch(voices() / "voice-a_pool.bin.partial");  // not one of the voice's files
    writeText(registryFile(), registryText({built("voice-a"), built("voice-b"), built("voice-a"), built("guest")}));
    VoiceRegistry registry;
    watch(registry);

    struct Case {
        QString id;
        std::vector<QString> listed;    // after the removal
        std::vector<fs::path> deleted;  // relative to the data folder, beyond what earlier rows deleted
        bool saves;
    };
    const fs::path v = "Vantorelle/voices";
    const Case cases[] = {
        {"voice-a",
         {"mavik", "voice-b", "guest"},
         {v / "voice-a_pool.bin", v / "voice-a_pool.json", v / "voice-a_speaker.bin", v / "voice-a_speaker.json"},
         true},
        {"mavik", {"mavik", "voice-b", "guest"}, {}, false},
        // Not listed: its files go all the same.
        {"voice-gone",
         {"mavik", "voice-b", "guest"},
         {v / "voice-gone_pool.bin", v / "voice-gone_pool.json", v / "voice-gone_speaker.bin",
          v / "voice-gone_speaker.json"},
         true},
        // An incomplete pool pair is left alone; the speaker files still go.
        {"voice-half",
         {"mavik", "voice-b", "guest"},
         {v / "voice-half_speaker.bin", v / "voice-half_speaker.json"},
         true},
        // The shipped pool stays in its resource folder.
        {"guest", {"mavik", "voice-b"}, {v / "guest_speaker.bin", v / "guest_speaker.json"}, true},
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        const auto listedBefore = idsOf(registry.voices());
        if (c.saves && std::find(listedBefore.begin(), listedBefore.end(), c.id) != listedBefore.end())
            ++expectedChanges;
        fs::remove(registryFile());  // so that a save shows
        auto expectedFiles = filesUnder(data_);
        std::erase_if(expectedFiles, [&](const fs::path& p) {
            return std::find(c.deleted.begin(), c.deleted.end(), p) != c.deleted.end();
        });
        if (c.saves) expectedFiles.push_back(v / "registry.json");
        std::sort(expectedFiles.begin(), expectedFiles.end());

        registry.remove(c.id);
        EXPECT_EQ(idsOf(registry.voices()), c.listed);
        EXPECT_EQ(filesUnder(data_), expectedFiles);
        EXPECT_EQ(changes_, expectedChanges);
    }
    EXPECT_THAT(savedVoices(registryFile()), ElementsAre(built("voice-b")));
    EXPECT_THAT(filesUnder(second_), ElementsAre("guest_pool.bin", "guest_pool.json"));
    EXPECT_THAT(filesUnder(main_), ElementsAre("mavik_pool.bin", "mavik_pool.json"));
}

// Fault: an identifier from registry.json or the settings is joined into file paths, so one holding a path
// separator, a NUL or ".." could delete files outside the voices folder. Such identifiers are refused outright.
TEST_F(VoiceRegistryTest, RemoveAndAddRefuseIdentifiersThatLeaveTheVoicesFolder) {
    makePool(data_ / "Vantorelle", "escape");
    makeSpeaker(data_ / "Vantorelle", "escape");
    makePool(voices() / "nested", "voice");
    makeSpeaker(voices() / "nested", "voice");
    touch(voices() / "nul");  // where "nul\0voice_pool.bin" and "nul\0voice_speaker.bin" end for the system
    const auto before = filesUnder(data_);
    VoiceRegistry registry;
    watch(registry);

    for (const std::string& id :
         std::vector<std::string>{"../escape", "nested/voice", std::string("nul\0voice", 9), "..", "a/../b"}) {
        SCOPED_TRACE(id);
        const QString qid = QString::fromStdString(id);
        registry.remove(qid);
        registry.add(built(qid));
        EXPECT_THAT(registry.voices(), IsEmpty());
        EXPECT_EQ(filesUnder(data_), before);
        EXPECT_FALSE(fs::exists(registryFile()));
        EXPECT_EQ(changes_, 0);
    }
}

TEST_F(VoiceRegistryTest, DiskUsageIsThePoolDataFileInWholeMebibytes) {
    makePool(voices(), "voice-below", 1048575);
    makePool(voices(), "voice-one", 1048576);
    makePool(voices(), "voice-big", 5 * 1048576 - 1);
    touch(voices() / "voice-nojson_pool.bin", 3 * 1048576);
    makePool(second_, "mavik", 2 * 1048576);  // found in the resources, like a preset's
    makePool(voices(), "mavik", 7 * 1048576);
    VoiceRegistry registry;

    const std::pair<QString, std::optional<int64_t>> cases[] = {
        {"voice-below", 0}, {"voice-one", 1},          {"voice-big", 4}, {"voice-nojson", std::nullopt},
        {"mavik", 2},       {"unknown", std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(registry.diskUsage(id), expected);
    }
}

// Fault: registry.json was written in place, so a crash or a full disk mid-write left a torn file that hid every
// user voice, and the next save then dropped them for good. A write torn by the file-size limit must leave the
// previous list readable and no stray file behind.
TEST_F(VoiceRegistryTest, ATornSaveLeavesThePreviousRegistryReadable) {
    makePool(voices(), "voice-a");
    makePool(voices(), "voice-b");
    {
        VoiceRegistry registry;
        registry.add(built("voice-a"));
    }
    const auto previous = readText(registryFile());
    ASSERT_TRUE(previous);
    const auto filesBefore = filesUnder(data_);

    VoiceRegistry registry;
    {
        // Any write past this many bytes fails with EFBIG: the new list is torn partway through.
        struct FileSizeLimit {
            rlimit old{};
            void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
            explicit FileSizeLimit(rlim_t bytes) {
                getrlimit(RLIMIT_FSIZE, &old);
                rlimit lowered = old;
                lowered.rlim_cur = bytes;
                setrlimit(RLIMIT_FSIZE, &lowered);
            }
            ~FileSizeLimit() {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, oldHandler);
            }
        } limit(previous->size() + 8);
        registry.add(built("voice-b", QString(400, 'B')));
    }
    EXPECT_EQ(readText(registryFile()), previous);
    EXPECT_EQ(filesUnder(data_), filesBefore);
    EXPECT_THAT(idsOf(registry.voices()), ElementsAre("voice-a", "voice-b"));  // memory keeps the change
    EXPECT_THAT(idsOf(VoiceRegistry().voices()), ElementsAre("voice-a"));

    // Nothing is stuck: the next save writes the whole list.
    registry.add(built("voice-c"));
    EXPECT_THAT(savedVoices(registryFile()),
                ElementsAre(built("voice-a"), built("voice-b", QString(400, 'B')), built("voice-c")));
}

TEST(VoiceRegistryShared, OneInstanceOnTheMainThreadWhicheverThreadAsksFirst) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv resources("VANTORELLE_RESOURCES", (dir / "main").string());
    makePool(dir / "main", "mavik");

    std::vector<VoiceRegistry*> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &VoiceRegistry::shared(); });
    for (auto& t : threads) t.join();
    VoiceRegistry& registry = VoiceRegistry::shared();
    for (VoiceRegistry* s : seen) EXPECT_EQ(s, &registry);
    EXPECT_EQ(registry.thread(), QCoreApplication::instance()->thread());
    EXPECT_THAT(registry.voices(), ElementsAre(preset("mavik", "Mavik")));
}

}  // namespace
}  // namespace vantorelle
