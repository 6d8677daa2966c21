#include "voices/voice_build_job.h"

#include <malloc.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPointer>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/cpu_encoder.h"
#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "platform/base/main_queue.h"
#include "voices/voice_registry.h"

namespace vantorelle {

namespace {

constexpr char kRefusalText[] = "Those aren't recordings \u2014 drop audio or video files.";
constexpr char kDefaultName[] = "New voice";
constexpr char kNewTag[] = "New";
constexpr char kChooserButton[] = "Add";
constexpr char kChooserMessage[] = "Choose recordings of the voice you want to speak with.";
constexpr char kShortSpeechAdvice[] = "Quality keeps improving up to about five minutes of speech.";
constexpr char kNoSpeakerEncoderRemark[] =
    "This build has no speaker encoder, so the voice works with kNN-VC but not FreeVC.";
constexpr double kShortSpeechSeconds = 300;

bool isMediaType(const QString& name) {
    return name.startsWith(u"audio/") || name.startsWith(u"video/");
}

bool conformsToMedia(const QMimeType& type) {
    if (isMediaType(type.name())) return true;
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(), isMediaType);
}

// What the card shows for an error: the texts our own errors carry for the user, else the error's message.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VoiceBuilder::BuildError& e) {
        return QString::fromStdString(e.localizedDescription());
    } catch (const MLStageError& e) {
        return QString::fromStdString(e.localizedDescription());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("The voice could not be built.");
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The files of a voice whose build finished but whose outcome nobody will register: without a registry entry they
// would only take up room in the voices folder.
void removeVoiceFiles(const std::string& id) {
    if (!isSafeVoiceIdentifier(id)) return;
    const std::filesystem::path folder = voicesDirectoryURL();
    std::error_code ignored;
    std::filesystem::remove(folder / (id + "_pool.bin"), ignored);
    std::filesystem::remove(folder / (id + "_pool.json"), ignored);
    SpeakerEncoder::removeEmbedding(id);
}

QString detailText(qsizetype used) {
    return QStringLiteral("Built from %1 recording%2").arg(used).arg(used == 1 ? "" : "s");
}

}  // namespace

struct VoiceBuildJob::Request {
    uint64_t identity = 0;
    std::string id;
    std::vector<std::filesystem::path> recordings;
    QPointer<VoiceRegistry> registry;
    QString displayName;
    OnBuilt onBuilt;
    std::stop_token cancel;
};

VoiceBuildJob::VoiceBuildJob(QObject* parent) : QObject(parent) {}

VoiceBuildJob::~VoiceBuildJob() {
    // The screen went away mid-build: nobody would register the voice, so its files must not be left behind.
    if (task_) task_->stop.request_stop();
}

void VoiceBuildJob::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit nameChanged();
}

void VoiceBuildJob::setStage(const Stage& stage) {
    if (stage == stage_) return;
    stage_ = stage;
    emit stageChanged();
}

void VoiceBuildJob::setRemarks(const QStringList& remarks) {
    if (remarks == remarks_) return;
    remarks_ = remarks;
    emit remarksChanged();
}

void VoiceBuildJob::setBuilt(const std::optional<QString>& built) {
    if (built == built_) return;
    built_ = built;
    emit builtChanged();
}

QStringList VoiceBuildJob::recordingMimeTypes() {
    QStringList names;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes())
        if (conformsToMedia(type)) names.append(type.name());
    names.sort();
    return names;
}

QList<QUrl> VoiceBuildJob::recordingsAmong(const QList<QUrl>& urls) {
    const QMimeDatabase db;
    QList<QUrl> kept;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        // A file that is gone, or a folder named like a recording, would only come back as a failed recording.
        const QFileInfo info(url.toLocalFile());
        if (!info.isFile()) continue;
        // By the extension alone, as the chooser filters: the file's contents are the decoder's business.
        const QString fileName = info.fileName();
        if (QFileInfo(fileName).suffix().isEmpty()) continue;
        const QList<QMimeType> types = db.mimeTypesForFileName(fileName);
        if (std::any_of(types.begin(), types.end(), conformsToMedia)) kept.append(url);
    }
    return kept;
}

QStringList VoiceBuildJob::remarksFor(const VoiceBuilder::Report& report) {
    QStringList lines;
    for (const auto& s : report.skipped())
        lines.append(QString::fromStdString(s.name + ": " + s.failure.value_or(std::string())));
    for (const auto& s : report.used())
        for (const auto& note : s.notes) lines.append(QString::fromStdString(s.name + ": " + note.text()));
    if (report.speechSeconds < kShortSpeechSeconds) lines.append(QString::fromUtf8(kShortSpeechAdvice));
    if (!report.worksWithFreeVC) lines.append(QString::fromUtf8(kNoSpeakerEncoderRemark));
    return lines;
}

void VoiceBuildJob::chooseRecordings(VoiceRegistry& registry, OnBuilt onBuilt) {
    if (!chooser_) return;
    const RecordingChooserRequest request{.multipleFiles = true,
                                          .folders = false,
                                          .mimeTypeFilters = recordingMimeTypes(),
                                          .buttonText = QString::fromUtf8(kChooserButton),
                                          .message = QString::fromUtf8(kChooserMessage)};
    if (const auto chosen = chooser_(request)) start(*chosen, registry, std::move(onBuilt));
}

void VoiceBuildJob::start(const QList<QUrl>& urls, VoiceRegistry& registry, OnBuilt onBuilt) {
    if (stage_.kind == Stage::Kind::working) return;
    const QList<QUrl> kept = recordingsAmong(urls);
    if (kept.isEmpty()) {
        setStage(Stage::failed(QString::fromUtf8(kRefusalText)));
        return;
    }
    setRemarks({});
    setBuilt(std::nullopt);
    setStage(Stage::working(0));

    Request request;
    request.identity = ++lastIdentity_;
    request.id = "voice-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
    for (const QUrl& url : kept) request.recordings.emplace_back(QFile::encodeName(url.toLocalFile()).toStdString());
    request.registry = &registry;
    QString displayName = name_.trimmed();
    if (displayName.isEmpty()) displayName = QString::fromUtf8(kDefaultName);
    request.displayName = registry.uniqueName(displayName);
    request.onBuilt = std::move(onBuilt);

    // An earlier handle is replaced without being cancelled; whatever that build still reports is dropped.
    task_ = Task{.identity = request.identity, .stop = std::stop_source()};
    request.cancel = task_->stop.get_token();
    // The build begins after this call has returned and the card shows the bar.
    QMetaObject::invokeMethod(
        this, [this, request = std::move(request)] { buildTask(request); }, Qt::QueuedConnection);
}

void VoiceBuildJob::cancel() {
    if (task_) task_->stop.request_stop();
    task_.reset();
    setStage(Stage::idle());
}

VoiceBuilder::Report VoiceBuildJob::buildWithModels(const std::string& id,
                                                    const std::vector<std::filesystem::path>& recordings,
                                                    const std::function<void(double)>& progress,
                                                    std::stop_token cancel) {
    // Loaded here, on the pool thread: reading the full-size weights held the main thread, and with it every redraw
    // of the window, for most of a second after each drop.
    auto encoder = std::make_unique<CpuEncoder>(CpuEncoder::native());
    if (cancel.stop_requested()) throw CancellationError();
    // Without it the voice still works with the native engine; the last remark says so.
    std::unique_ptr<SpeakerEncoder> speakerEncoder;
    try {
        speakerEncoder = std::make_unique<SpeakerEncoder>();
    } catch (...) {
    }
    // The models' memory goes when this returns, not whenever the last copy of the job's task is destroyed.
    VoiceBuilder builder(std::move(encoder), std::move(speakerEncoder));
    return builder.build(id, recordings, progress, std::move(cancel));
}

void VoiceBuildJob::buildTask(const Request& request) {
    if (!isCurrent(request.identity) || request.cancel.stop_requested()) return;  // cancelled before it began

    const QPointer<VoiceBuildJob> weak(this);
    const uint64_t identity = request.identity;
    auto progress = [weak, identity](double fraction) {
        runOnMain(weak, [identity, fraction](VoiceBuildJob* self) { self->reportProgress(identity, fraction); });
    };
    QThreadPool::globalInstance()->start([step = buildStep_, request, progress, weak]() mutable {
        std::optional<VoiceBuilder::Report> report;
        std::exception_ptr error;
        try {
            report = step(request.id, request.recordings, progress, request.cancel);
        } catch (...) {
            error = std::current_exception();
        }
        // The decoded recording, the models and the encoder's work went back to the heap, but glibc keeps freed
        // memory in the arena of the thread that used it (this one and the compute threads, a different arena from
        // one build to the next): the program stayed hundreds of megabytes larger after every build. Nothing holds it
        // now, so it goes back to the system.
        malloc_trim(0);
        // Held through the application, not the job: when the job is gone a finished voice must still be removed.
        runOnMain(QPointer<QCoreApplication>(QCoreApplication::instance()),
                  [weak, request = std::move(request), report = std::move(report), error](QCoreApplication*) {
                      VoiceBuildJob* self = weak.data();
                      if (self && self->isCurrent(request.identity)) {
                          self->finishBuild(request, report, error);
                      } else if (report) {
                          removeVoiceFiles(request.id);
                      }
                  });
    });
}

void VoiceBuildJob::reportProgress(uint64_t identity, double fraction) {
    // A report of a cancelled or replaced build must not bring its bar back.
    if (!isCurrent(identity)) return;
    setStage(Stage::working(static_cast<qint64>(fraction * 100)));
}

void VoiceBuildJob::finishBuild(const Request& request, const std::optional<VoiceBuilder::Report>& report,
                                const std::exception_ptr& error) {
    task_.reset();
    if (!report) {
        setStage(isCancellation(error) ? Stage::idle() : Stage::failed(describe(error)));
        return;
    }
    const QString id = QString::fromStdString(request.id);
    if (!request.registry) {
        removeVoiceFiles(request.id);
        setStage(Stage::idle());
        return;
    }
    request.registry->add(
        Voice{.id = id, .name = request.displayName, .detail = detailText(report->used().size()), .tag = kNewTag});
    setRemarks(remarksFor(*report));
    setBuilt(request.displayName);
    setName({});
    setStage(Stage::idle());
    if (request.onBuilt) request.onBuilt(id);
}

}  // namespace vantorelle
