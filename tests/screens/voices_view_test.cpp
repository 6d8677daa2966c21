// The Voices screen's controllers: the rows, removal and its question, the lock while the engine loads, and the build
// card over its job (with build steps standing in for the real build). No sound server: a held load keeps the engine
// in `loading`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/design/design_tokens.h"
#include "app/models/environment.h"
#include "engine/resource_locations.h"
#include "screens/voices/recording_chooser.h"
#include "tests/screens/voices_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::processUntil;

constexpr char kRefusal[] = "Those aren't recordings \u2014 drop audio or video files.";

QUrl url(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

class VoicesViewTest : public ::testing::Test {
protected:
    // The engine reaches for the process's voice bank, which must not be made from one test's folders.
    static void SetUpTestSuite() { testing::processResources(); }

    ~VoicesViewTest() override {
        if (view) view->card()->job().cancel();
        view.reset();
        if (engine) engine->stop();
        loads.release();
        QCoreApplication::processEvents();
    }

    // The registry reads the bundle and registry.json now: put the files in place first.
    void makeView() {
        registry = std::make_unique<VoiceRegistry>();
        engine = std::make_unique<EngineController>(loads.factory());
        view = std::make_unique<VoicesView>();
        view->setEngine(engine.get());
        view->setRegistry(registry.get());
    }
    // A voice built on this computer, listed in the registry, with a pool of `bytes`.
    void addBuilt(const QString& id, const QString& name, uintmax_t bytes = 1) {
        testing::writePool(voices, id.toStdString(), bytes);
        registry->add({id, name, "Built from 2 recordings", "New"});
    }
    VoiceRow* row(const QString& id) const {
        for (VoiceRow* r : view->rows())
            if (r->voiceId() == id) return r;
        return nullptr;
    }
    QStringList rowIds() const {
        QStringList ids;
        for (VoiceRow* r : view->rows()) ids.append(r->voiceId());
        return ids;
    }

    testing::TempDir dir;
    testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "bundle").string()};
    fs::path bundle = dir / "bundle";
    fs::path voices = voicesDirectoryURL();
    testing::HeldLoads loads;
    std::unique_ptr<VoiceRegistry> registry;
    std::unique_ptr<EngineController> engine;
    std::unique_ptr<VoicesView> view;
};

// Each row's second line carries its pool's size in whole mebibytes, rounded down, or nothing when the size cannot
// be had; presets have no Remove, built voices do and keep 64 points clear for it; the active row says so.
TEST_F(VoicesViewTest, RowsShowSizeActiveAndRemovable) {
    testing::writePool(bundle, "alder", 1048575);
    std::ofstream(bundle / "mavik_pool.json") << "{}";  // a preset without its data file
    makeView();
    addBuilt("voice-00000001", "Grandpa", 1048576);
    addBuilt("voice-00000002", "Unreadable");
    fs::remove(voices / "voice-00000002_pool.bin");
    fs::create_directories(voices / "voice-00000002_pool.bin");  // there, but no file whose size can be read
    engine->setVoice("voice-00000001");

    const struct {
        const char* id;
        const char* name;
        const char* subtitle;
        const char* badge;
        bool active, removable;
        double clearance;
    } expected[] = {
        {"alder", "Alder", "Included with Vantorelle \u00b7 0 MB", "PRESET", false, false, 0},
        {"mavik", "Mavik", "Included with Vantorelle", "PRESET", false, false, 0},
        {"voice-00000001", "Grandpa", "Speaking as this voice", "ACTIVE", true, true, 64},
        {"voice-00000002", "Unreadable", "Built from 2 recordings", "NEW", false, true, 64},
    };
    ASSERT_EQ(view->rows().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].id);
        const VoiceRow* r = view->rows()[static_cast<qsizetype>(i)];
        EXPECT_EQ(r->voiceId(), expected[i].id);
        EXPECT_EQ(r->name(), expected[i].name);
        EXPECT_EQ(r->subtitle(), QString::fromUtf8(expected[i].subtitle));
        EXPECT_EQ(r->badge(), expected[i].badge);
        EXPECT_EQ(r->active(), expected[i].active);
        EXPECT_EQ(r->removable(), expected[i].removable);
        EXPECT_EQ(r->badgeClearance(), expected[i].clearance);
        EXPECT_EQ(r->nameColor(), expected[i].active ? DS::teal800() : DS::ink());
        EXPECT_EQ(r->outline(), expected[i].active ? DS::accent() : QColor(Qt::transparent));
    }
    // The active row's own detail is still there, behind its "Speaking as this voice".
    EXPECT_EQ(row("voice-00000001")->detail(), QString::fromUtf8("Built from 2 recordings \u00b7 1 MB"));
}

// A click on a row makes it the active voice; the rows follow the setting and the registry, keeping their objects
// while the same voices stay listed, and clicking the active row again changes nothing.
TEST_F(VoicesViewTest, ARowClickSelectsItsVoice) {
    testing::writePool(bundle, "alder", 10);
    testing::writePool(bundle, "mavik", 10);
    makeView();
    const QList<VoiceRow*> before = view->rows();
    QSignalSpy rebuilt(view.get(), &VoicesView::rowsChanged);
    QSignalSpy alderChanged(row("alder"), &VoiceRow::changed);

    row("alder")->select();
    EXPECT_EQ(engine->voice(), "alder");
    EXPECT_TRUE(row("alder")->active());
    EXPECT_FALSE(row("mavik")->active());
    EXPECT_EQ(view->rows(), before);
    EXPECT_EQ(rebuilt.count(), 0);
    EXPECT_EQ(alderChanged.count(), 1);
    row("alder")->select();
    EXPECT_EQ(alderChanged.count(), 1);

    addBuilt("voice-00000001", "Grandpa");
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(rowIds(), (QStringList{"alder", "mavik", "voice-00000001"}));
}

// Removal asks first; "Remove voice" deletes the voice and moves the active voice only when it was the one removed:
// to the first voice left, or to mavik when none is left. Cancel removes nothing.
TEST_F(VoicesViewTest, RemovalMovesTheActiveVoiceOnlyWhenItWasRemoved) {
    const struct {
        const char* name;
        bool presets;
        const char* active;
        const char* removed;
        bool confirm;
        const char* activeAfter;
        QStringList left;
    } cases[] = {
        {"active built voice",
         true,
         "voice-00000002",
         "voice-00000002",
         true,
         "alder",
         {"alder", "mavik", "voice-00000001"}},
        {"inactive built voice", true, "mavik", "voice-00000001", true, "mavik", {"alder", "mavik", "voice-00000002"}},
        {"the last voice", false, "voice-00000001", "voice-00000001", true, "mavik", {}},
        {"cancelled",
         true,
         "voice-00000001",
         "voice-00000001",
         false,
         "voice-00000001",
         {"alder", "mavik", "voice-00000001", "voice-00000002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        testing::ScopedEnv caseData("XDG_DATA_HOME", (folder / "data").string());
        testing::ScopedEnv caseBundle("VANTORELLE_RESOURCES", (folder / "bundle").string());
        voices = voicesDirectoryURL();
        if (c.presets) {
            testing::writePool(folder / "bundle", "alder", 10);
            testing::writePool(folder / "bundle", "mavik", 10);
        }
        makeView();
        addBuilt("voice-00000001", "Grandpa");
        addBuilt("voice-00000002", "Nana");
        if (!c.presets) registry->remove("voice-00000002");
        engine->setVoice(c.active);

        row(c.removed)->remove();
        ASSERT_TRUE(view->removing());
        EXPECT_EQ(view->removeTitle(), QString::fromUtf8("Remove \u201c") + row(c.removed)->name() + "\u201d?");
        EXPECT_EQ(engine->voice(), c.active);  // nothing happens before the answer
        c.confirm ? view->confirmRemove() : view->cancelRemove();

        EXPECT_FALSE(view->removing());
        EXPECT_EQ(engine->voice(), c.activeAfter);
        EXPECT_EQ(rowIds(), c.left);
        EXPECT_EQ(fs::exists(voices / (std::string(c.removed) + "_pool.bin")), !c.confirm);
        view.reset();
        engine.reset();
    }
}

// A voices folder that cannot be written: the voice still leaves the list (and its files still go).
TEST_F(VoicesViewTest, RemovalWithoutAWritableRegistryStillTakesTheVoiceOff) {
    makeView();
    addBuilt("voice-00000001", "Grandpa");
    addBuilt("voice-00000002", "Nana");
    fs::remove(voices / "registry.json");
    fs::create_directories(voices / "registry.json" / "in-the-way");
    row("voice-00000001")->remove();
    view->confirmRemove();
    EXPECT_EQ(rowIds(), QStringList{"voice-00000002"});
    EXPECT_FALSE(fs::exists(voices / "voice-00000001_pool.bin"));
}

// While the engine loads (or runs) nothing is selected, asked about or removed: a question already open closes when
// the engine starts, and its "Remove voice" would do nothing. The card takes no drop and no click. Once the engine
// has stopped, all of it works again.
TEST_F(VoicesViewTest, NothingChangesWhileTheEngineIsNotStopped) {
    testing::writePool(bundle, "alder", 10);
    makeView();
    addBuilt("voice-00000001", "Grandpa");
    engine->setVoice("voice-00000001");
    VoiceBuildCard& card = *view->card();
    testing::RecordedBuilds builds;
    card.job().setBuildStep(builds.step(testing::FakeBuilds::noSpeech()));
    int chooserAsked = 0;
    card.job().setRecordingChooser([&](const RecordingChooserRequest&) {
        ++chooserAsked;
        return std::optional<QList<QUrl>>();
    });
    const fs::path take = dir / "take.wav";
    std::ofstream(take) << "RIFF";

    row("voice-00000001")->remove();
    ASSERT_TRUE(view->removing());
    testing::startLoading(*engine);
    ASSERT_EQ(engine->state(), EngineState::loading);
    EXPECT_TRUE(view->locked());
    EXPECT_EQ(view->lockOpacity(), 0.55);
    EXPECT_FALSE(view->removing());
    view->confirmRemove();
    EXPECT_EQ(rowIds(), (QStringList{"alder", "voice-00000001"}));
    EXPECT_TRUE(fs::exists(voices / "voice-00000001_pool.bin"));

    row("alder")->select();
    row("voice-00000001")->remove();
    EXPECT_EQ(engine->voice(), "voice-00000001");
    EXPECT_FALSE(view->removing());
    EXPECT_FALSE(card.enabled());
    EXPECT_EQ(card.opacity(), 0.55);
    card.setDropTargeted(true);
    EXPECT_FALSE(card.dropTargeted());
    card.handleDrop({url(take)});
    card.chooseRecordings();
    card.startBuild({url(take)});
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(builds.builds().empty());
    EXPECT_EQ(chooserAsked, 0);
    EXPECT_EQ(card.job().stage(), VoiceBuildStage::idle());

    engine->stop();
    EXPECT_FALSE(view->locked());
    EXPECT_TRUE(card.enabled());
    row("alder")->select();
    EXPECT_EQ(engine->voice(), "alder");
    card.chooseRecordings();
    EXPECT_TRUE(processUntil([&] { return chooserAsked == 1; }));
    card.handleDrop({url(take)});
    ASSERT_TRUE(processUntil([&] { return card.showsFailure(); }));
    EXPECT_THAT(builds.builds(), ElementsAre(ElementsAre(take)));
    row("voice-00000001")->remove();
    EXPECT_TRUE(view->removing());
}

// The card over its job: the percentage and bar while working; Cancel brings the prompt back at once without a
// message; a success shows the ready line and the remarks as bullets, empties the Name field and makes the voice the
// active one; a start without recordings then shows its message in their place.
TEST_F(VoicesViewTest, TheCardFollowsItsBuild) {
    makeView();
    VoiceBuildCard& card = *view->card();
    const fs::path take = dir / "take.wav";
    std::ofstream(take) << "RIFF";
    std::ofstream(dir / "notes.txt") << "words";

    card.job().setBuildStep(testing::FakeBuilds::holdAt(0.42));
    card.startBuild({url(take)});
    ASSERT_TRUE(processUntil([&] { return card.percentText() == "42%"; }));
    EXPECT_TRUE(card.working());
    EXPECT_DOUBLE_EQ(card.fraction(), 0.42);
    card.cancelBuild();
    EXPECT_FALSE(card.working());
    EXPECT_FALSE(card.showsFailure());
    EXPECT_FALSE(card.showsSuccess());
    QThreadPool::globalInstance()->waitForDone();

    VoiceBuilder::Report report;
    report.sources = {{"memo.m4a", 0.02, {}, "Too short to use."}, {"take.wav", 20, {}, std::nullopt}};
    report.speechSeconds = 20;
    report.worksWithFreeVC = true;
    card.job().setBuildStep(testing::FakeBuilds::succeed(report, voices));
    card.setName("  Grandpa ");
    card.startBuild({url(take)});
    ASSERT_TRUE(processUntil([&] { return card.showsSuccess(); }));
    EXPECT_EQ(card.readyLine(), QString::fromUtf8("\u201cGrandpa\u201d is ready and selected."));
    EXPECT_EQ(card.remarkLines(),
              (QStringList{QString::fromUtf8("\u2022 memo.m4a: Too short to use."),
                           QString::fromUtf8("\u2022 Quality keeps improving up to about five minutes of speech.")}));
    EXPECT_EQ(card.name(), "");
    ASSERT_EQ(registry->voices().size(), 1);
    EXPECT_EQ(engine->voice(), registry->voices().first().id);
    EXPECT_TRUE(row(registry->voices().first().id)->active());

    card.startBuild({url(dir / "notes.txt")});
    EXPECT_EQ(card.failure(), kRefusal);
    EXPECT_FALSE(card.showsSuccess());
    EXPECT_TRUE(card.remarkLines().isEmpty());

    // A failed build keeps the Name field, so a retry builds under the same name.
    card.job().setBuildStep(testing::FakeBuilds::noSpeech());
    card.setName("Nana");
    card.startBuild({url(take)});
    ASSERT_TRUE(processUntil([&] { return card.failure() == "None of those recordings had speech in them."; }));
    EXPECT_EQ(card.name(), "Nana");
}

// Only local files reach the job, in the order dropped, and only on the next turn of the main loop; of those, only
// audio and video files are built from. A drop without a local file changes nothing; a drop while a build runs is
// ignored; three hundred recordings at once all arrive.
TEST_F(VoicesViewTest, DropsHandOnlyLocalRecordingsToTheJob) {
    makeView();
    VoiceBuildCard& card = *view->card();
    testing::RecordedBuilds recorded;
    card.job().setBuildStep(recorded.step(testing::FakeBuilds::holdAt(0.1)));
    const auto builds = [&] { return recorded.builds(); };
    for (const char* name : {"b.wav", "a.mp3", "clip.mp4", "notes.txt", "README"}) std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "folder");

    card.handleDrop({QUrl("https://example.com/x.wav"), QUrl("ftp://example.com/y.mp3")});
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(card.job().stage(), VoiceBuildStage::idle());
    EXPECT_TRUE(builds().empty());

    card.handleDrop({url(dir / "b.wav"), QUrl("https://example.com/x.wav"), url(dir / "notes.txt"), url(dir / "folder"),
                     url(dir / "gone.wav"), url(dir / "a.mp3"), url(dir / "README"), url(dir / "clip.mp4")});
    EXPECT_EQ(card.job().stage(), VoiceBuildStage::idle());  // not while the drop is being delivered
    ASSERT_TRUE(processUntil([&] { return builds().size() == 1; }));
    EXPECT_THAT(builds()[0], ElementsAre(dir / "b.wav", dir / "a.mp3", dir / "clip.mp4"));

    card.handleDrop({url(dir / "a.mp3")});
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(builds().size(), 1u);
    card.cancelBuild();
    QThreadPool::globalInstance()->waitForDone();

    QList<QUrl> many;
    std::vector<fs::path> expected;
    fs::create_directories(dir / "many");
    for (int i = 0; i < 300; ++i) {
        expected.push_back(dir / "many" / ("take-" + std::to_string(i) + ".wav"));
        std::ofstream(expected.back()) << "x";
        many.append(url(expected.back()));
    }
    card.handleDrop(many);
    ASSERT_TRUE(processUntil([&] { return builds().size() == 2; }));
    EXPECT_EQ(builds()[1], expected);
}

// The screen laid out in a window of the minimum size: a name of 300 characters is cut short before the badge, which
// keeps clear of the Remove button; names and messages that look like markup show as typed; the column scrolls only
// once it is taller than the window.
TEST_F(VoicesViewTest, LayoutKeepsLongNamesClearAndScrollsOnlyWhenTaller) {
    makeView();
    auto qml = testing::makeQmlEngine();
    Environment::install(*qml, engine.get(), nullptr);
    auto window = testing::showQml(*qml, R"(
        import QtQuick
        import Vantorelle.Voices
        Window { width: 799; height: 660; VoicesScreen { anchors.fill: parent } })");
    ASSERT_TRUE(window);
    VoicesView* shown = testing::voicesViewIn(window.get());
    ASSERT_TRUE(shown);
    shown->setRegistry(registry.get());
    const QString longName = QString("<b>Grandpa</b> ") + QString(286, QChar('x'));
    addBuilt("voice-00000001", longName);
    testing::processFor(std::chrono::milliseconds(50));
    auto* scroller = testing::findNamed(window.get(), "voicesScroller");
    EXPECT_FALSE(scroller->property("interactive").toBool());

    const auto rectOf = [&](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    QQuickItem* row = testing::findNamed(window.get(), "voiceRow:voice-00000001");
    QQuickItem* name = testing::findNamed(row, "voiceName");
    QQuickItem* badge = testing::findNamed(row, "voiceBadge");
    QQuickItem* remove = testing::findNamed(window.get(), "removeButton:voice-00000001");
    ASSERT_TRUE(name && badge && remove);
    EXPECT_EQ(name->property("text").toString(), longName);
    EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_TRUE(name->property("truncated").toBool());
    EXPECT_LT(rectOf(name).right(), rectOf(badge).left());
    EXPECT_LE(rectOf(badge).right() + 64, rectOf(remove).left() + remove->width() + 14 + 0.5);
    EXPECT_LT(rectOf(badge).right(), rectOf(remove).left());
    EXPECT_LE(rectOf(row).right(), 44 + 640 + 0.5);

    // The question's title and the build's remarks (which carry file names) show as typed as well.
    const auto itemWithText = [&](const QString& text) {
        QQuickItem* found = nullptr;
        const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
            if (!found && item->property("text").toString() == text) found = item;
            for (QQuickItem* child : item->childItems()) visit(child);
        };
        visit(window->contentItem());
        return found;
    };
    shown->rows().first()->remove();
    ASSERT_TRUE(processUntil([&] { return itemWithText(shown->removeTitle()) != nullptr; }));
    EXPECT_EQ(itemWithText(shown->removeTitle())->property("textFormat").toInt(), Qt::PlainText);
    shown->cancelRemove();
    VoiceBuilder::Report report;
    report.sources = {{"<i>take</i>.wav", 0.02, {}, "Too short to use."}, {"b.wav", 400, {}, std::nullopt}};
    report.speechSeconds = 400;
    report.worksWithFreeVC = true;
    shown->card()->job().setBuildStep(testing::FakeBuilds::succeed(report, voices));
    std::ofstream(dir / "b.wav") << "RIFF";
    // A name typed into the field names the voice, and the field is empty again once the voice is built.
    QQuickItem* nameField = testing::findNamed(window.get(), "nameField");
    testing::click(window.get(), testing::centreOf(nameField));
    for (const char c : std::string("Nana")) QTest::keyClick(window.get(), c);
    EXPECT_EQ(shown->card()->name(), "Nana");
    shown->card()->startBuild({url(dir / "b.wav")});
    ASSERT_TRUE(processUntil([&] { return shown->card()->showsSuccess(); }));
    EXPECT_EQ(shown->card()->readyLine(), QString::fromUtf8("\u201cNana\u201d is ready and selected."));
    EXPECT_EQ(nameField->property("text").toString(), "");
    const QString remark = QString::fromUtf8("\u2022 <i>take</i>.wav: Too short to use.");
    ASSERT_TRUE(processUntil([&] { return itemWithText(remark) != nullptr; }));
    EXPECT_EQ(itemWithText(remark)->property("textFormat").toInt(), Qt::PlainText);

    for (int i = 2; i <= 6; ++i) addBuilt(QString("voice-0000000%1").arg(i), QString("Voice %1").arg(i));
    testing::processFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(scroller->property("interactive").toBool());
    window.reset();
}

// The chooser's one filter holds every audio and video pattern once, and no other.
TEST(VoicesViewChooser, OneFilterOfRecordingPatterns) {
    const QString filter = recordingNameFilter(VoiceBuildJob::recordingMimeTypes());
    ASSERT_TRUE(filter.startsWith("Recordings (") && filter.endsWith(")")) << filter.toStdString();
    QStringList patterns = filter.mid(12).chopped(1).split(' ');
    for (const char* pattern : {"*.wav", "*.mp3", "*.m4a", "*.flac", "*.ogg", "*.mp4", "*.mov", "*.mkv"})
        EXPECT_TRUE(patterns.contains(pattern)) << pattern;
    for (const char* pattern : {"*.txt", "*.png", "*.pdf"}) EXPECT_FALSE(patterns.contains(pattern)) << pattern;
    EXPECT_EQ(patterns.removeDuplicates(), 0);
}

// Fault mended: the chooser opened in the program's working folder (the build folder, or / from the desktop).
TEST(VoicesViewChooser, OpensInTheHomeFolder) {
    testing::TempDir home;
    testing::ScopedEnv homeVariable("HOME", home.path().string());
    ASSERT_NE(QDir::currentPath(), QDir(QString::fromStdString(home.path().string())).absolutePath());
    QFileDialog dialog;
    setUpRecordingDialog(dialog, {.multipleFiles = true,
                                  .folders = false,
                                  .mimeTypeFilters = VoiceBuildJob::recordingMimeTypes(),
                                  .buttonText = QStringLiteral("Add"),
                                  .message = QStringLiteral("Choose recordings of the voice you want to speak with.")});
    EXPECT_EQ(dialog.directory().absolutePath(), QDir(QString::fromStdString(home.path().string())).absolutePath());
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
}

}  // namespace
}  // namespace vantorelle
