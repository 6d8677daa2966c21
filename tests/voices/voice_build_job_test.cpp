#include "voices/voice_build_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu_encoder.h"
#include "engine/resource_locations.h"
#include "engine/voice_pool.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_threads.h"
#include "tests/voices/media_fixtures.h"
#include "voices/voice_registry.h"

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace vantorelle {

inline void PrintTo(const VoiceBuildStage& s, std::ostream* os) {
    *os << "{" << static_cast<int>(s.kind) << ", " << s.percent << ", " << s.message.toStdString() << "}";
}
inline void PrintTo(const Voice& v, std::ostream* os) {
    *os << "{" << v.id.toStdString() << ", " << v.name.toStdString() << ", " << v.detail.toStdString() << ", "
        << v.tag.toStdString() << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::quoted;
using testing::runTool;
using testing::speechData;
using Stage = VoiceBuildJob::Stage;

constexpr char kRefusal[] = "Those aren't recordings \u2014 drop audio or video files.";
constexpr char kNoSpeech[] = "None of those recordings had speech in them.";
constexpr char kAdvice[] = "Quality keeps improving up to about five minutes of speech.";
constexpr char kNoSpeakerEncoder[] =
    "This build has no speaker encoder, so the voice works with kNN-VC but not FreeVC.";

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

QUrl url(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

// Runs the main loop until `done` holds; false after a minute.
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for every build thread to end, then runs what they handed back to the main thread.
void drainBuilds() {
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// One set of full-size weights and recordings per test process, made before the first test.
class VoiceBuildJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new testing::TempDir;
        const fs::path full = *shared_ / "full";
        const fs::path noSpeaker = *shared_ / "no_speaker";
        fs::create_directories(full);
        fs::create_directories(noSpeaker);
        fs::create_directories(*shared_ / "empty");
        const CpuEncoder::Config native = CpuEncoder::native();
        // The extractor's weights are random so the features are real ones; the transformer layers are zeros,
        // which keeps the archive small while the encoder still runs at full size.
        testing::encoderArchive(
            {.frames = native.frames, .layers = native.layers, .ffn = 4096, .randomLayers = 0, .finalNorm = false})
            .write(full / "encoder_weights");
        for (const char* ext : {".json", ".bin"})
            fs::create_hard_link(full / (std::string("encoder_weights") + ext),
                                 noSpeaker / (std::string("encoder_weights") + ext));
        testing::speakerEncoderArchive().write(full / "speaker_encoder");

        const auto raw = [](const char* name) {
            return " -t raw -r 16000 -e signed -b 16 -c 1 " + quoted(speechData(name));
        };
        ASSERT_TRUE(
            runTool("sox -D" + raw("goforward.raw") + raw("numbers.raw") + " " + quoted(*shared_ / "speech.wav")));
        // Six windows or more: long enough that a build left to run on is seen growing.
        ASSERT_TRUE(runTool("sox -D " + quoted(*shared_ / "speech.wav") + " " + quoted(*shared_ / "speech.wav") + " " +
                            quoted(*shared_ / "speech.wav") + " " + quoted(*shared_ / "long.wav")));
        ASSERT_TRUE(runTool("sox -D" + raw("something.raw") + " " + quoted(*shared_ / "other.wav")));
        // 40 ms from the middle of a word: sound, but far too little to encode.
        ASSERT_TRUE(runTool("sox -D" + raw("goforward.raw") + " " + quoted(*shared_ / "short.wav") + " trim 1.0 0.04"));
        testing::writeFloatWav(*shared_ / "silence.wav", std::vector<float>(16000, 0.0f), 16000);
        // Ten hours of silence in 72 KB: decoded up to the bound, it fills hundreds of megabytes before it fails.
        fs::copy_file(VANTORELLE_FUZZ_CORPUS "/media/flac-ten-hours-of-silence",
                      *shared_ / "ten-hours-of-silence.flac");
        std::ofstream(*shared_ / "notes.txt") << "not a recording";
        fs::create_directories(*shared_ / "folder");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    static fs::path shared(const std::string& name) { return *shared_ / name; }

    testing::TempDir dir;
    testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", shared("full").string()};
    fs::path voices = voicesDirectoryURL();
    VoiceRegistry registry;

    // Every stage the job publishes, in order.
    void watch(VoiceBuildJob& job) {
        stages_.clear();
        QObject::connect(&job, &VoiceBuildJob::stageChanged, &job, [this, &job] { stages_.push_back(job.stage()); });
    }
    std::vector<Stage> stages_;

    // The voice files in the voices folder (the registry's own file aside).
    std::vector<std::string> voiceFiles() {
        auto names = filesIn(voices);
        std::erase(names, "registry.json");
        return names;
    }

private:
    static testing::TempDir* shared_;
};
testing::TempDir* VoiceBuildJobTest::shared_ = nullptr;

std::vector<qint64> percents(const std::vector<Stage>& stages) {
    std::vector<qint64> out;
    for (const Stage& s : stages)
        if (s.kind == Stage::Kind::working) out.push_back(s.percent);
    return out;
}

// Two recordings, one too short: the voice is built from the other, its pool and speaker files are written, it is
// registered under the trimmed name, and the remarks name what happened.
TEST_F(VoiceBuildJobTest, BuildsRegistersAndReports) {
    VoiceBuildJob job;
    watch(job);
    job.setName("  Grandpa \n");
    std::vector<QString> built;
    job.start({url(shared("speech.wav")), url(shared("short.wav"))}, registry,
              [&](const QString& id) { built.push_back(id); });
    EXPECT_EQ(job.stage(), Stage::working(0));
    EXPECT_TRUE(job.task());
    // Starting again while a build runs changes nothing.
    job.start({url(shared("other.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "second build"; });
    EXPECT_EQ(job.stage(), Stage::working(0));

    ASSERT_TRUE(runUntil([&] { return !job.task(); }));
    drainBuilds();
    ASSERT_THAT(built, ::testing::SizeIs(1));
    const QString id = built[0];
    EXPECT_TRUE(QRegularExpression("^voice-[0-9A-F]{8}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_THAT(registry.voices(), ElementsAre(Voice{id, "Grandpa", "Built from 1 recording", "New"}));
    const std::string stem = id.toStdString();
    EXPECT_EQ(voiceFiles(), (std::vector<std::string>{stem + "_pool.bin", stem + "_pool.json", stem + "_speaker.bin",
                                                      stem + "_speaker.json"}));
    EXPECT_GT(VoicePool::load(voices / (stem + "_pool.bin"), voices / (stem + "_pool.json")).rows, 115);

    QStringList remarks{"short.wav: Too short to use."};
    for (const auto& note : VoiceAudio::load(shared("speech.wav")).notes)
        remarks.append(QString::fromStdString("speech.wav: " + note.text()));
    remarks.append(kAdvice);
    EXPECT_EQ(job.remarks(), remarks);
    EXPECT_EQ(job.built(), QString("Grandpa"));
    EXPECT_EQ(job.name(), "");
    EXPECT_EQ(job.stage(), Stage::idle());
    EXPECT_EQ(stages_.back(), Stage::idle());

    // The bar starts at 0, only rises, and reaches 100 before the card goes idle.
    const auto bar = percents(stages_);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
    EXPECT_EQ(bar.front(), 0);
    EXPECT_EQ(bar.back(), 100);
    EXPECT_GE(bar.size(), 3u);

    // A drop with no recordings in it is refused; what the last build showed stays.
    job.start({url(shared("notes.txt")), url(shared("folder"))}, registry, {});
    EXPECT_EQ(job.stage(), Stage::failed(kRefusal));
    EXPECT_EQ(job.remarks(), remarks);
    EXPECT_EQ(job.built(), QString("Grandpa"));
    EXPECT_FALSE(job.task());
}

TEST_F(VoiceBuildJobTest, NoSpeechFailsWithItsTextAndLeavesNoFiles) {
    VoiceBuildJob job;
    job.start({url(shared("silence.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "built"; });
    ASSERT_TRUE(runUntil([&] { return !job.task(); }));
    drainBuilds();
    EXPECT_EQ(job.stage(), Stage::failed("None of those recordings had speech in them."));
    EXPECT_THAT(voiceFiles(), IsEmpty());
    EXPECT_THAT(registry.voices(), IsEmpty());
    EXPECT_EQ(job.built(), std::nullopt);
}

// Without the speaker encoder's model the voice is still built, for the native engine only, and the last remark
// says so. A blank name falls back to "New voice", made unique. A movie's sound track (telephone-band, which
// earns it a note) counts as a recording.
TEST_F(VoiceBuildJobTest, WithoutSpeakerEncoderTheRemarkSaysSo) {
    testing::ScopedEnv noSpeaker("VANTORELLE_RESOURCES", shared("no_speaker").string());
    registry.add({"voice-00000000", "New voice", "Built from 1 recording", "New"});
    VoiceBuildJob job;
    job.setName(" \n\t");
    const fs::path movie = dir / "clip.mp4";
    ASSERT_TRUE(runTool("ffmpeg -y -f lavfi -i color=c=black:s=32x32:r=10 -i " + quoted(shared("other.wav")) +
                        " -shortest -c:v mpeg4 -c:a aac -ar 8000 " + quoted(movie)));
    QString builtId;
    job.start({url(movie), url(shared("speech.wav"))}, registry, [&](const QString& id) { builtId = id; });
    ASSERT_TRUE(runUntil([&] { return !job.task(); }));
    drainBuilds();
    ASSERT_FALSE(builtId.isEmpty()) << ::testing::PrintToString(job.stage());
    EXPECT_EQ(registry.voices().back(), (Voice{builtId, "New voice 2", "Built from 2 recordings", "New"}));
    // The recordings' notes in the order they were dropped, then the two pieces of advice.
    QStringList remarks;
    for (const fs::path& p : {movie, shared("speech.wav")})
        for (const auto& note : VoiceAudio::load(p).notes)
            remarks.append(QString::fromStdString(p.filename().string() + ": " + note.text()));
    remarks << kAdvice << kNoSpeakerEncoder;
    EXPECT_EQ(job.remarks(), remarks);
    const std::string stem = builtId.toStdString();
    EXPECT_EQ(voiceFiles(), (std::vector<std::string>{stem + "_pool.bin", stem + "_pool.json"}));
}

// The content encoder's model missing: the card shows the error and nothing was written.
TEST_F(VoiceBuildJobTest, EncoderThatCannotLoadFailsTheBuild) {
    testing::ScopedEnv empty("VANTORELLE_RESOURCES", shared("empty").string());
    VoiceBuildJob job;
    job.start({url(shared("speech.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "built"; });
    ASSERT_TRUE(runUntil([&] { return !job.task(); }));
    EXPECT_EQ(job.stage(),
              Stage::failed("The operation couldn\u2019t be completed. (Vantorelle.MLStageError error 0.)"));
    EXPECT_THAT(voiceFiles(), IsEmpty());
}

// Cancel during the encoding: the card goes idle at once, the build stops at its next window and removes its files,
// and nothing is registered.
TEST_F(VoiceBuildJobTest, CancelDuringTheBuildLeavesNoFiles) {
    VoiceBuildJob job;
    bool cancelled = false;
    std::vector<std::string> filesAtCancel;
    QObject::connect(&job, &VoiceBuildJob::stageChanged, &job, [&] {
        if (cancelled || job.stage().kind != Stage::Kind::working || job.stage().percent == 0) return;
        cancelled = true;
        filesAtCancel = voiceFiles();
        job.cancel();
    });
    job.start({url(shared("speech.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "built"; });
    ASSERT_TRUE(runUntil([&] { return cancelled; }));
    EXPECT_EQ(job.stage(), Stage::idle());
    EXPECT_FALSE(job.task());
    EXPECT_THAT(filesAtCancel, ::testing::SizeIs(1));  // the pool being written
    drainBuilds();
    EXPECT_EQ(job.stage(), Stage::idle());
    EXPECT_THAT(voiceFiles(), IsEmpty());
    EXPECT_THAT(registry.voices(), IsEmpty());
}

// Fault: when the screen let its job go during a build, the build ran on, wrote the voice's files and dropped the
// voice, leaving files nobody would ever list or remove. Letting the job go now cancels the build: it stops within
// a window of the release (the pool stops growing) and deletes what it wrote.
TEST_F(VoiceBuildJobTest, ReleasingTheJobCancelsTheBuildAndRemovesItsFiles) {
    auto job = std::make_unique<VoiceBuildJob>();
    fs::path pool;
    uintmax_t bytesAtRelease = 0;
    QObject::connect(job.get(), &VoiceBuildJob::stageChanged, job.get(), [&] {
        if (job->stage().percent == 0 || !pool.empty()) return;
        const auto files = voiceFiles();
        ASSERT_THAT(files, ::testing::SizeIs(1));  // the pool being written
        pool = voices / files[0];
        bytesAtRelease = fs::file_size(pool);
        QMetaObject::invokeMethod(
            qApp, [&] { job.reset(); }, Qt::QueuedConnection);
    });
    job->start({url(shared("long.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "built"; });
    ASSERT_TRUE(runUntil([&] { return !job; }));

    // Watch the pool until the build thread ends: a build that ran on would add every remaining window.
    uintmax_t largest = bytesAtRelease;
    ASSERT_TRUE(runUntil([&] {
        std::error_code ec;
        if (const auto size = fs::file_size(pool, ec); !ec) largest = std::max(largest, size);
        return QThreadPool::globalInstance()->activeThreadCount() == 0;
    }));
    drainBuilds();
    const uintmax_t window = 115 * 2048;
    EXPECT_LE(largest, bytesAtRelease + 2 * window);
    EXPECT_THAT(voiceFiles(), IsEmpty());
    EXPECT_THAT(registry.voices(), IsEmpty());
}

// A build that had already written everything when the user cancelled (its outcome still on its way to the main
// thread) is dropped like any cancelled build: its files go too, since no registry entry will ever list them.
TEST_F(VoiceBuildJobTest, ABuildFinishedAtTheMomentOfCancelLeavesNoFiles) {
    VoiceBuildJob job;
    job.start({url(shared("other.wav"))}, registry, [](const QString&) { ADD_FAILURE() << "built"; });
    ASSERT_TRUE(runUntil([&] { return job.stage().percent > 0; }));
    // The main thread stays busy until the build thread is done, so its outcome waits in the queue.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(voiceFiles().size(), 4u);
    job.cancel();
    drainBuilds();
    EXPECT_EQ(job.stage(), Stage::idle());
    EXPECT_THAT(voiceFiles(), IsEmpty());
    EXPECT_THAT(registry.voices(), IsEmpty());
}

// Fault: a cancelled build that ended late reset the card to idle (and its late progress moved the bar) while a
// newer build ran. Each build carries an identity now; whatever a replaced build hands back is dropped.
TEST_F(VoiceBuildJobTest, ACancelledBuildDoesNotReportIntoTheNextOne) {
    VoiceBuildJob job;
    bool replaced = false;
    std::vector<std::string> firstFiles;
    std::vector<Stage> second;
    QString builtId;
    const auto onBuilt = [&](const QString& id) { builtId = id; };
    QObject::connect(&job, &VoiceBuildJob::stageChanged, &job, [&] {
        if (replaced) {
            second.push_back(job.stage());
            return;
        }
        if (job.stage().kind != Stage::Kind::working || job.stage().percent == 0) return;
        replaced = true;
        firstFiles = voiceFiles();
        QMetaObject::invokeMethod(
            &job,
            [&] {
                job.cancel();
                second.clear();
                job.start({url(shared("speech.wav"))}, registry, onBuilt);
            },
            Qt::QueuedConnection);
    });
    job.start({url(shared("speech.wav"))}, registry, onBuilt);
    ASSERT_TRUE(runUntil([&] { return replaced && !job.task(); }));
    drainBuilds();

    ASSERT_FALSE(builtId.isEmpty()) << ::testing::PrintToString(job.stage());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), Stage::working(0));
    EXPECT_EQ(second.back(), Stage::idle());
    for (size_t i = 0; i + 1 < second.size(); ++i)
        EXPECT_EQ(second[i].kind, Stage::Kind::working) << "stage " << i << ": " << ::testing::PrintToString(second);
    const auto bar = percents(second);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
    EXPECT_THAT(registry.voices(), ElementsAre(::testing::Field(&Voice::id, builtId)));
    // Only the second build's files are left.
    ASSERT_THAT(firstFiles, ::testing::SizeIs(1));
    EXPECT_EQ(firstFiles[0].find(builtId.toStdString()), std::string::npos);
    for (const auto& f : voiceFiles()) EXPECT_EQ(f.rfind(builtId.toStdString(), 0), 0u) << f;
}

// The process's resident memory, in MiB.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

enum class Ending { failed, done, cancelled };

struct EndedBuild {
    const char* name;
    Ending ending;
    fs::path recording;
};

// Runs in a process of its own: the builds one after the other, each to its ending, then exits 0 when the resident
// memory after each one ended is within 100 MiB of where it was before the first; prints the figures. Healthy builds
// on two cores ended up to 52 MiB above the start (what the compute threads keep cached varies from run to run); the
// memory that was never given back added 270 MiB and more.
[[noreturn]] void buildAndWeigh(const std::vector<EndedBuild>& builds, VoiceRegistry& registry) {
    const double before = residentMiB();
    double worst = 0;
    std::string figures = "before " + std::to_string(static_cast<int>(before)) + " MiB, after";
    for (const EndedBuild& build : builds) {
        VoiceBuildJob job;
        bool cancelled = false;
        QObject::connect(&job, &VoiceBuildJob::stageChanged, &job, [&] {
            if (build.ending != Ending::cancelled || cancelled || job.stage().percent == 0) return;
            cancelled = true;
            job.cancel();
        });
        job.start({url(build.recording)}, registry, {});
        if (!runUntil([&] { return !job.task(); })) std::_Exit(2);
        drainBuilds();
        const bool endedAsMeant = build.ending == Ending::failed ? job.stage() == Stage::failed(kNoSpeech)
                                  : build.ending == Ending::done ? job.built().has_value()
                                                                 : cancelled && job.stage() == Stage::idle();
        if (!endedAsMeant) {
            std::fprintf(stderr, "the %s build ended otherwise: %s\n", build.name,
                         ::testing::PrintToString(job.stage()).c_str());
            std::_Exit(3);
        }
        const double after = residentMiB();
        worst = std::max(worst, after);
        figures += " " + std::string(build.name) + " " + std::to_string(static_cast<int>(after));
    }
    std::fprintf(stderr, "%s MiB\n", figures.c_str());
    std::_Exit(worst < before + 100 ? 0 : 1);
}

// Fault: the memory a build had used stayed with the program when the build ended, whichever way it ended, though
// nothing held it any more (glibc kept it for reuse): a process of 52 MiB kept 425 MiB after a failed build of ten
// hours of silence in a 72 KB FLAC file (decoded up to its bound), and 642 to 1189 MiB after three builds of one
// ending. The builds run in a process started for them, so what other tests left does not count.
TEST_F(VoiceBuildJobTest, MemoryComesBackWhenABuildEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<EndedBuild> builds;
    for (int round = 0; round < 2; ++round) {
        builds.push_back({"failed", Ending::failed, shared("ten-hours-of-silence.flac")});
        builds.push_back({"done", Ending::done, shared("speech.wav")});
        builds.push_back({"cancelled", Ending::cancelled, shared("long.wav")});
    }
    EXPECT_EXIT(buildAndWeigh(builds, registry), ::testing::ExitedWithCode(0),
                "before [0-9]+ MiB, after( (failed|done|cancelled) [0-9]+){6} MiB");
}

// The remark lines: skipped recordings with their reasons, then the notes of the used ones, then the advice on
// little speech and on the missing speaker encoder. Notes of skipped recordings are not shown.
TEST(VoiceBuildJobRemarks, LinesInTheirOrder) {
    using Source = VoiceBuilder::Report::Source;
    VoiceBuilder::Report report;
    report.sources = {
        Source{"a.wav", 60, {VoiceAudio::Note::clipped(0.05), VoiceAudio::Note::speechNotFound()}, std::nullopt},
        Source{"memo.m4a", 0.02, {VoiceAudio::Note::speechNotFound()}, "Too short to use."},
        Source{"b.mov", 60, {}, std::nullopt},
        Source{"c.wav", 0, {}, "c.wav is silent."},
    };
    report.speechSeconds = 120;
    report.worksWithFreeVC = false;
    EXPECT_EQ(VoiceBuildJob::remarksFor(report),
              (QStringList{"memo.m4a: Too short to use.", "c.wav: c.wav is silent.",
                           QString::fromStdString("a.wav: " + VoiceAudio::Note::clipped(0.05).text()),
                           QString::fromStdString("a.wav: " + VoiceAudio::Note::speechNotFound().text()), kAdvice,
                           kNoSpeakerEncoder}));
    report.speechSeconds = 300;
    report.worksWithFreeVC = true;
    EXPECT_EQ(VoiceBuildJob::remarksFor(report).size(), 4);
    report.speechSeconds = 299.9;
    EXPECT_EQ(VoiceBuildJob::remarksFor(report).back(), kAdvice);
}

// Audio and video files by their extension, in the order given; anything else, folders (even one named like a
// recording), files that do not exist and remote addresses are left out.
TEST(VoiceBuildJobFiles, KeepsAudioAndVideoByExtension) {
    testing::TempDir dir;
    const auto local = [&](const char* name) { return url(dir / name); };
    for (const char* name :
         {"notes.txt", "clip.mp4", "memo.m4a", "voicemail.MP3", "README", "film.mov", "take.wav", "picture.png"})
        std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "album.wav");
    const QList<QUrl> dropped = {local("notes.txt"), local("clip.mp4"),  local("memo.m4a"),
                                 local("folder"),    local("album.wav"), local("voicemail.MP3"),
                                 local("README"),    local("film.mov"),  QUrl("https://example.com/a.wav"),
                                 local("gone.wav"),  local("take.wav"),  local("picture.png")};
    EXPECT_EQ(VoiceBuildJob::recordingsAmong(dropped),
              (QList<QUrl>{local("clip.mp4"), local("memo.m4a"), local("voicemail.MP3"), local("film.mov"),
                           local("take.wav")}));
}

// The chooser is asked for several audio or video files with our texts; a cancelled chooser starts nothing, chosen
// files that are no recordings are refused, and Cancel always leaves the card idle.
TEST(VoiceBuildJobChooser, AsksForRecordingsAndStartsWithTheChoice) {
    testing::TempDir dir;
    testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", (dir / "bundle").string());
    VoiceRegistry registry;
    VoiceBuildJob job;
    job.chooseRecordings(registry, {});  // no chooser yet: nothing happens
    EXPECT_EQ(job.stage(), Stage::idle());

    std::vector<RecordingChooserRequest> asked;
    std::optional<QList<QUrl>> answer;
    job.setRecordingChooser([&](const RecordingChooserRequest& r) {
        asked.push_back(r);
        return answer;
    });
    job.chooseRecordings(registry, {});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].multipleFiles);
    EXPECT_FALSE(asked[0].folders);
    EXPECT_EQ(asked[0].buttonText, "Add");
    EXPECT_EQ(asked[0].message, "Choose recordings of the voice you want to speak with.");
    EXPECT_TRUE(asked[0].mimeTypeFilters.contains("audio/mpeg"));
    EXPECT_TRUE(asked[0].mimeTypeFilters.contains("video/mp4"));
    EXPECT_FALSE(asked[0].mimeTypeFilters.contains("text/plain"));
    EXPECT_EQ(job.stage(), Stage::idle());
    EXPECT_FALSE(job.task());

    answer = QList<QUrl>{QUrl::fromLocalFile("/m/notes.txt")};
    job.chooseRecordings(registry, {});
    EXPECT_EQ(job.stage(), Stage::failed(kRefusal));
    job.cancel();
    EXPECT_EQ(job.stage(), Stage::idle());
}

}  // namespace
}  // namespace vantorelle
