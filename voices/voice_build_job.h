#pragma once

// The job behind the Voices screen's build card: takes the recordings the user chose or dropped, builds a voice from
// them in the background, shows the progress as a percentage, and registers the voice when it is done.
//
//     VoiceBuildJob job;                                       // one per Voices screen, on the main thread
//     job.setName("Grandpa");
//     job.start(droppedUrls, VoiceRegistry::shared(), [](const QString& id) { settings.setActiveVoice(id); });
//     // job.stage(): working 0..100, then idle (job.remarks(), job.built()) or failed (message)
//     job.cancel();                                            // the Cancel button: the build deletes its files
//
// Everything here runs on the main thread; only the build itself (loading the models, encoding) runs on a pool thread.
// Letting the job go cancels a running build, which then deletes what it wrote.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "voices/voice_builder.h"

namespace vantorelle {

class VoiceRegistry;

// What the build card shows: a progress bar, a failure message, or nothing. Equal when case and payload are.
struct VoiceBuildStage {
    Q_GADGET
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(qint64 percent MEMBER percent)
    Q_PROPERTY(QString message MEMBER message)

public:
    enum class Kind { idle, working, failed };
    Q_ENUM(Kind)

    Kind kind = Kind::idle;
    qint64 percent = 0;  // working: 0 to 100
    QString message;     // failed: the text shown on the card

    static VoiceBuildStage idle() { return {}; }
    static VoiceBuildStage working(qint64 percent) { return {Kind::working, percent, {}}; }
    static VoiceBuildStage failed(QString message) { return {Kind::failed, 0, std::move(message)}; }
    friend bool operator==(const VoiceBuildStage&, const VoiceBuildStage&) = default;
};

// What the file chooser is asked to show. The screens fill in the chooser itself.
struct RecordingChooserRequest {
    bool multipleFiles = true;
    bool folders = false;
    QStringList mimeTypeFilters;  // every audio and video type the system knows
    QString buttonText;           // "Add"
    QString message;              // "Choose recordings of the voice you want to speak with."
};

class VoiceBuildJob : public QObject {
    Q_OBJECT
    Q_PROPERTY(vantorelle::VoiceBuildStage stage READ stage NOTIFY stageChanged)
    Q_PROPERTY(QStringList remarks READ remarks NOTIFY remarksChanged)
    Q_PROPERTY(QString built READ builtOrEmpty NOTIFY builtChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)

public:
    using Stage = VoiceBuildStage;
    // Called on the main thread with the new voice's identifier once it is registered.
    using OnBuilt = std::function<void(const QString& id)>;
    // Shows the chooser modally; the chosen files, or nothing when the user cancelled.
    using RecordingChooser = std::function<std::optional<QList<QUrl>>(const RecordingChooserRequest&)>;
    // One build as it runs on a pool thread, reporting the fraction done to `progress`: returns the report, or throws
    // what VoiceBuilder::build throws (CancellationError once `cancel` is requested) or what loading a model throws.
    using BuildStep =
        std::function<VoiceBuilder::Report(const std::string& id, const std::vector<std::filesystem::path>& recordings,
                                           const std::function<void(double)>& progress, std::stop_token cancel)>;

    // The running build, as the screen sees it.
    struct Task {
        uint64_t identity = 0;  // outcomes of any other build are dropped
        std::stop_source stop;
    };

    explicit VoiceBuildJob(QObject* parent = nullptr);
    // Cancels a running build: it stops at its next check and deletes what it wrote.
    ~VoiceBuildJob() override;

    const Stage& stage() const { return stage_; }
    const QStringList& remarks() const { return remarks_; }
    // The display name of the voice built last.
    const std::optional<QString>& built() const { return built_; }
    QString builtOrEmpty() const { return built_.value_or(QString()); }
    const QString& name() const { return name_; }
    void setName(const QString& name);
    const std::optional<Task>& task() const { return task_; }

    void setRecordingChooser(RecordingChooser chooser) { chooser_ = std::move(chooser); }
    // buildWithModels unless replaced (tests and screenshots bring a step of their own).
    void setBuildStep(BuildStep step) { buildStep_ = std::move(step); }

    // The real build: loads the six-layer content encoder and, when its model is there, the speaker encoder, then
    // runs the voice builder with them. Without the speaker encoder the voice is built for the native engine only.
    static VoiceBuilder::Report buildWithModels(const std::string& id,
                                                const std::vector<std::filesystem::path>& recordings,
                                                const std::function<void(double)>& progress, std::stop_token cancel);

    // Asks the chooser for recordings and starts a build with them; nothing happens when the user cancels or no
    // chooser is set.
    void chooseRecordings(VoiceRegistry& registry, OnBuilt onBuilt);
    // Starts a build from the audio and video files among `urls`, in their order; ignored while a build runs.
    void start(const QList<QUrl>& urls, VoiceRegistry& registry, OnBuilt onBuilt);
    // The Cancel button: the build is cancelled and forgotten, and the card goes back to idle at once.
    Q_INVOKABLE void cancel();

    // The remark lines shown under the card for a finished build.
    static QStringList remarksFor(const VoiceBuilder::Report& report);
    // The local files among `urls` whose extension names an audio or video type, in order. Addresses of other
    // machines, folders and files that do not exist are left out.
    static QList<QUrl> recordingsAmong(const QList<QUrl>& urls);
    // Every audio and video MIME type the system knows, for the chooser's filter.
    static QStringList recordingMimeTypes();

signals:
    void stageChanged();
    void remarksChanged();
    void builtChanged();
    void nameChanged();

private:
    struct Request;
    void buildTask(const Request& request);
    void reportProgress(uint64_t identity, double fraction);
    void finishBuild(const Request& request, const std::optional<VoiceBuilder::Report>& report,
                     const std::exception_ptr& error);
    bool isCurrent(uint64_t identity) const { return task_ && task_->identity == identity; }
    void setStage(const Stage& stage);
    void setRemarks(const QStringList& remarks);
    void setBuilt(const std::optional<QString>& built);

    Stage stage_;
    QStringList remarks_;
    std::optional<QString> built_;
    QString name_;
    std::optional<Task> task_;
    uint64_t lastIdentity_ = 0;
    RecordingChooser chooser_;
    BuildStep buildStep_ = &VoiceBuildJob::buildWithModels;
};

}  // namespace vantorelle
