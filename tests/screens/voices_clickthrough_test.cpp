// The Voices screen as a new user meets it, through the window root: the sidebar's Voices row, recordings dropped on
// the card as a file manager would drop them (drag-enter, drag-move, drop), the real file chooser, Cancel, leaving
// mid-build, and the lock while the engine runs. Real builds on full-size generated weights with recordings made
// at test time; the engine goes live on the test sound server with the pass-through converter.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/resource_locations.h"
#include "tests/app/screenshot_support.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/screens/file_drag.h"
#include "tests/screens/voices_fixtures.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/voices/media_fixtures.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::findNamed;
using testing::processUntil;

constexpr char kRefusal[] = "Those aren't recordings \u2014 drop audio or video files.";

class VoicesViewClickThrough : public testing::ScreenshotTest {
protected:
    static void SetUpTestSuite() {
        testing::addProcessWeights();
        if (!recordings_) recordings_ = new testing::TempDir;
        const fs::path& dir = recordings_->path();
        if (fs::exists(dir / "long.wav")) return;
        const auto raw = [](const char* name) {
            return " -t raw -r 16000 -e signed -b 16 -c 1 " + testing::quoted(testing::speechData(name));
        };
        ASSERT_TRUE(testing::runTool("sox -D" + raw("goforward.raw") + " " + testing::quoted(dir / "goforward.wav")));
        ASSERT_TRUE(testing::runTool("sox -D" + raw("something.raw") + " " + testing::quoted(dir / "something.wav")));
        // Long enough (nine windows) that a build is still encoding when the test acts on it.
        ASSERT_TRUE(testing::runTool("sox -D" + raw("goforward.raw") + raw("numbers.raw") + raw("something.raw") +
                                     raw("goforward.raw") + raw("numbers.raw") + raw("something.raw") + " " +
                                     testing::quoted(dir / "long.wav")));
        std::ofstream(dir / "notes.txt") << "not a recording";
    }
    static fs::path recording(const char* name) { return recordings_->path() / name; }

    void TearDown() override {
        // The window and the screen's job go first: a build still running is cancelled rather than waited for.
        app_.reset();
        QThreadPool::globalInstance()->waitForDone();
        processUntil([] { return false; }, 50ms);
        testing::removeBuiltVoices();
    }

    // The application signed in, its Voices row clicked.
    void openVoices() {
        auto& app = startApp(State::loggedIn, true);
        window_ = app.mainWindow();
        ASSERT_TRUE(window_);
        QQuickItem* row = nullptr;
        ASSERT_TRUE(processUntil([&] { return (row = item("sidebarRow:Voices")) != nullptr; }));
        testing::click(window_, testing::centreOf(row));
        ASSERT_TRUE(processUntil([&] { return testing::voicesViewIn(window_) != nullptr; }));
        processUntil([] { return false; }, 100ms);
    }
    QQuickItem* item(const QString& name) const { return findNamed(window_, name); }
    bool shows(const QString& name) const {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    QString textOf(const QString& name) const {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    VoiceBuildCard& card() const { return *testing::voicesViewIn(window_)->card(); }
    // A click where the user sees `name` (a click outside the window would prove nothing).
    void clickOn(const QString& name) {
        testing::settle(window_);
        QQuickItem* target = item(name);
        ASSERT_TRUE(target) << name.toStdString();
        const QPoint at = testing::centreOf(target);
        ASSERT_TRUE(QRect(QPoint(), window_->size()).contains(at)) << name.toStdString() << " lies outside the window";
        testing::click(window_, at);
    }
    bool drop(const std::vector<fs::path>& files) {
        QList<QUrl> urls;
        for (const fs::path& f : files) urls.append(QUrl::fromLocalFile(QString::fromStdString(f.string())));
        return testing::FileDrag(window_, urls).dropAt(testing::centreOf(item("buildCard")));
    }
    // The voice files in the voices folder (the registry's own file aside).
    static std::vector<std::string> voiceFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(voicesDirectoryURL(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != "registry.json") names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Records every percentage the card shows from now on into percents_.
    void watchPercents() {
        QObject::connect(&card(), &VoiceBuildCard::stageChanged, &card(), [this] {
            if (card().working()) percents_.push_back(card().job().stage().percent);
        });
    }
    QObject* removeDialog() const { return findNamed<QObject>(window_, QStringLiteral("removeDialog")); }
    bool dialogShown() const { return removeDialog() && removeDialog()->property("visible").toBool(); }
    // A button of the removal question, by its place.
    void clickDialogButton(int index) {
        auto* content = removeDialog()->property("contentItem").value<QQuickItem*>();
        QQuickItem* button = findNamed(content, QStringLiteral("alertButton%1").arg(index));
        ASSERT_TRUE(button);
        testing::click(window_, testing::centreOf(button));
    }
    // Waits until the card shows a percentage above 0: the build is encoding.
    bool encoding() {
        return processUntil([&] { return card().working() && card().job().stage().percent > 0; }, 60s);
    }
    // The lines under the card that show the build's remarks, top to bottom.
    QStringList shownRemarks() const {
        QStringList lines;
        const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
            const QString line = item->property("text").toString();
            if (item->isVisible() && line.startsWith(QString::fromUtf8("\u2022 "))) lines.append(line);
            for (QQuickItem* child : item->childItems()) visit(child);
        };
        visit(window_->contentItem());
        return lines;
    }

    QQuickWindow* window_ = nullptr;
    std::vector<qint64> percents_;
    static testing::TempDir* recordings_;
};
testing::TempDir* VoicesViewClickThrough::recordings_ = nullptr;

// Two recordings and a text file dropped: the percentage rises, then the new voice is ready and selected with the
// remarks as bullets, its row is the active one, the setting names it, and its pool and speaker files are in the
// voices folder. A second build with the Name field left empty is "New voice 2".
TEST_F(VoicesViewClickThrough, DroppedRecordingsBecomeTheActiveVoice) {
    openVoices();
    watchPercents();
    EXPECT_TRUE(drop({recording("goforward.wav"), recording("something.wav"), recording("notes.txt")}));
    ASSERT_TRUE(processUntil([&] { return shows("readyLine"); }, 120s)) << card().failure().toStdString();

    const std::vector<qint64>& bar = percents_;
    ASSERT_GE(bar.size(), 3u);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_EQ(bar.front(), 0);
    EXPECT_EQ(bar.back(), 100);
    EXPECT_EQ(textOf("readyLine"), QString::fromUtf8("\u201cNew voice\u201d is ready and selected."));
    EXPECT_FALSE(shownRemarks().isEmpty());
    EXPECT_EQ(shownRemarks(), card().remarkLines());

    const QString id = app_->engine().voice();
    EXPECT_TRUE(id.startsWith("voice-")) << id.toStdString();
    const Voice built = VoiceRegistry::shared().voices().last();
    EXPECT_EQ(built.id, id);
    EXPECT_EQ(built.detail, "Built from 2 recordings");
    ASSERT_TRUE(item("voiceRow:" + id));
    EXPECT_TRUE(testing::voicesViewIn(window_)->rows().last()->active());
    const std::string stem = id.toStdString();
    EXPECT_EQ(voiceFiles(), (std::vector<std::string>{stem + "_pool.bin", stem + "_pool.json", stem + "_speaker.bin",
                                                      stem + "_speaker.json"}));
    EXPECT_EQ(textOf("nameField"), "");

    EXPECT_TRUE(drop({recording("goforward.wav")}));
    ASSERT_TRUE(processUntil([&] { return card().working(); }));
    EXPECT_FALSE(shows("readyLine"));
    ASSERT_TRUE(processUntil([&] { return shows("readyLine"); }, 120s)) << card().failure().toStdString();
    EXPECT_EQ(textOf("readyLine"), QString::fromUtf8("\u201cNew voice 2\u201d is ready and selected."));
    EXPECT_NE(app_->engine().voice(), id);
}

// Only a text file: the refusal shows under the card, which offers the drop prompt again.
TEST_F(VoicesViewClickThrough, ATextFileAloneIsRefused) {
    openVoices();
    EXPECT_TRUE(drop({recording("notes.txt")}));
    ASSERT_TRUE(processUntil([&] { return shows("buildFailure"); }));
    EXPECT_EQ(textOf("buildFailure"), kRefusal);
    EXPECT_TRUE(shows("dropTitle"));
    EXPECT_TRUE(voiceFiles().empty());
}

// Cancel while encoding: the drop prompt at once, no message; once the build has stopped, nothing of it is left.
TEST_F(VoicesViewClickThrough, CancelLeavesNothing) {
    openVoices();
    const QString active = app_->engine().voice();
    EXPECT_TRUE(drop({recording("long.wav")}));
    ASSERT_TRUE(encoding());
    ASSERT_TRUE(shows("cancelButton"));
    clickOn("cancelButton");
    EXPECT_TRUE(shows("dropTitle"));
    EXPECT_FALSE(shows("cancelButton"));
    EXPECT_FALSE(shows("buildFailure"));
    EXPECT_FALSE(shows("readyLine"));
    QThreadPool::globalInstance()->waitForDone();
    processUntil([] { return false; }, 200ms);
    EXPECT_TRUE(voiceFiles().empty());
    EXPECT_EQ(VoiceRegistry::shared().voices().size(), VoiceRegistry::shared().presetIDs().size());
    EXPECT_EQ(app_->engine().voice(), active);
    EXPECT_TRUE(shows("dropTitle"));
}

// Another section chosen while encoding: the screen and its job go, the build stops, and neither files nor a registry
// entry of the voice are left.
TEST_F(VoicesViewClickThrough, LeavingTheScreenStopsTheBuild) {
    openVoices();
    const QString active = app_->engine().voice();
    EXPECT_TRUE(drop({recording("long.wav")}));
    ASSERT_TRUE(encoding());
    clickOn("sidebarRow:Practice");
    ASSERT_TRUE(processUntil([&] { return testing::voicesViewIn(window_) == nullptr; }));
    QThreadPool::globalInstance()->waitForDone();
    processUntil([] { return false; }, 200ms);
    EXPECT_TRUE(voiceFiles().empty());
    EXPECT_EQ(VoiceRegistry::shared().voices().size(), VoiceRegistry::shared().presetIDs().size());
    EXPECT_EQ(app_->engine().voice(), active);
}

// "Choose recordings…" opens the real file chooser: its title is the question, it takes several existing files and
// lists only recordings (and folders), and its "Add" builds from the files picked.
TEST_F(VoicesViewClickThrough, TheChooserOffersRecordingsAndAddBuilds) {
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const fs::path folder = recordings_->path() / "choose";
    fs::create_directories(folder);
    for (const char* name : {"goforward.wav", "something.wav", "notes.txt"})
        fs::copy_file(recording(name), folder / name, fs::copy_options::overwrite_existing);
    openVoices();

    QString title, acceptText;
    QStringList filters, listed;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QTimer driver;
    driver.setInterval(20);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // The dialog waits in a loop of its own: a test that finds nothing to click must still end.
        if (waited.elapsed() > 20000) {
            ADD_FAILURE() << "the chooser never listed the recordings";
            dialog->reject();
            driver.stop();
            return;
        }
        if (title.isEmpty()) {
            title = dialog->windowTitle();
            acceptText = dialog->labelText(QFileDialog::Accept);
            filters = dialog->nameFilters();
            mode = dialog->fileMode();
            dialog->setDirectory(QString::fromStdString(folder.string()));
        }
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        if (!view || !view->model()) return;
        QStringList names;
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
            names.append(view->model()->index(r, 0, view->rootIndex()).data().toString());
        if (!names.contains("goforward.wav") || !names.contains("something.wav")) return;
        listed = names;
        // Picked in the list as a user would, then "Add" once the dialog has taken the choice.
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r) {
            const QModelIndex index = view->model()->index(r, 0, view->rootIndex());
            if (index.data().toString().endsWith(".wav"))
                view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        for (QPushButton* button : dialog->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>()) {
            if (button->text() == acceptText && button->isEnabled()) {
                driver.stop();
                button->click();
            }
        }
    });
    driver.start();
    testing::scrollVoicesToEnd(window_);
    clickOn("chooseButton");
    ASSERT_TRUE(processUntil([&] { return !listed.isEmpty() && card().working(); }, 30s));
    EXPECT_EQ(title, "Choose recordings of the voice you want to speak with.");
    EXPECT_EQ(acceptText, "Add");
    EXPECT_EQ(mode, QFileDialog::ExistingFiles);
    ASSERT_EQ(filters.size(), 1);
    EXPECT_TRUE(filters[0].contains("*.wav") && filters[0].contains("*.mp4")) << filters[0].toStdString();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"goforward.wav", "something.wav"}));

    ASSERT_TRUE(processUntil([&] { return shows("readyLine"); }, 120s)) << card().failure().toStdString();
    EXPECT_EQ(VoiceRegistry::shared().voices().last().detail, "Built from 2 recordings");
}

// While the engine is live nothing on the screen reacts: the list is dimmed under the note, and clicks on rows, on
// Remove and on the card, and drops, change nothing; a removal question open when it started has closed. Stopped
// again, everything works without leaving the screen.
TEST_F(VoicesViewClickThrough, WhileLiveNothingReactsUntilTheEngineStops) {
    SKIP_WITHOUT_SOUND_SERVER();
    ASSERT_TRUE(testing::virtualMicrophoneLoaded());
    testing::MicrophoneFeed feed(std::vector<float>(16000 * 30, 0.1f));
    openVoices();
    EngineController& engine = app_->engine();
    const QString built = "voice-0000B11D";
    testing::writePool(voicesDirectoryURL(), built.toStdString(), 1);
    VoiceRegistry::shared().add({built, "Grandpa", "Built from 1 recording", "New"});
    engine.setVoice(built);
    processUntil([] { return false; }, 100ms);
    // The whole card in view, the rows above it too.
    testing::scrollVoicesToEnd(window_);

    clickOn("removeButton:" + built);
    ASSERT_TRUE(processUntil([&] { return dialogShown(); }));
    ASSERT_TRUE(processUntil([&] { return engine.driverLoaded(); }));
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }, 10s))
        << engine.lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(processUntil([&] { return !dialogShown(); }));

    EXPECT_TRUE(shows("lockNote"));
    EXPECT_DOUBLE_EQ(item("voiceList")->opacity(), 0.55);
    EXPECT_DOUBLE_EQ(item("buildCard")->opacity(), 0.55);
    // A chooser opened by mistake would wait for an answer: it is noted and closed.
    bool chooserOpened = false;
    QTimer guard;
    guard.setInterval(20);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            chooserOpened = true;
            dialog->reject();
        }
    });
    guard.start();
    clickOn("voiceRow:alder");
    clickOn("removeButton:" + built);
    clickOn("chooseButton");
    testing::FileDrag hover(window_, {QUrl::fromLocalFile(QString::fromStdString(recording("long.wav").string()))});
    EXPECT_FALSE(hover.enter(testing::centreOf(item("buildCard"))));
    hover.leave();
    drop({recording("long.wav")});
    processUntil([] { return false; }, 300ms);
    EXPECT_EQ(engine.voice(), built);
    EXPECT_FALSE(dialogShown());
    EXPECT_FALSE(chooserOpened);
    EXPECT_FALSE(card().working());
    EXPECT_FALSE(card().dropTargeted());
    EXPECT_EQ(VoiceRegistry::shared().voices().size(), VoiceRegistry::shared().presetIDs().size() + 1);

    engine.stop();
    ASSERT_TRUE(processUntil([&] { return !shows("lockNote"); }));
    EXPECT_DOUBLE_EQ(item("voiceList")->opacity(), 1.0);
    clickOn("voiceRow:alder");
    EXPECT_EQ(engine.voice(), "alder");
    clickOn("removeButton:" + built);
    ASSERT_TRUE(processUntil([&] { return dialogShown(); }));
    EXPECT_EQ(engine.voice(), "alder");  // Remove does not select its row
    clickDialogButton(0);
    ASSERT_TRUE(processUntil([&] { return !item("voiceRow:" + built); }));
    EXPECT_TRUE(voiceFiles().empty());
    EXPECT_TRUE(drop({recording("notes.txt")}));
    ASSERT_TRUE(processUntil([&] { return shows("buildFailure"); }));
    EXPECT_EQ(textOf("buildFailure"), kRefusal);
}

}  // namespace
}  // namespace vantorelle
