#include "screens/voices/voice_build_card.h"

#include <QMetaObject>
#include <QPointer>

#include "app/design/design_tokens.h"
#include "screens/voices/recording_chooser.h"
#include "screens/voices/voices_view.h"

namespace vantorelle {

VoiceBuildCard::VoiceBuildCard(VoicesView& view) : view_(view), job_(std::make_unique<VoiceBuildJob>()) {
    connect(job_.get(), &VoiceBuildJob::stageChanged, this, &VoiceBuildCard::stageChanged);
    // What shows under the card follows the stage as well as the result itself.
    connect(job_.get(), &VoiceBuildJob::stageChanged, this, &VoiceBuildCard::resultChanged);
    connect(job_.get(), &VoiceBuildJob::remarksChanged, this, &VoiceBuildCard::resultChanged);
    connect(job_.get(), &VoiceBuildJob::builtChanged, this, &VoiceBuildCard::resultChanged);
    connect(job_.get(), &VoiceBuildJob::nameChanged, this, &VoiceBuildCard::nameChanged);
    connect(&view_, &VoicesView::lockedChanged, this, [this] {
        if (!enabled()) setDropTargeted(false);
        emit enabledChanged();
    });
    job_->setRecordingChooser([this](const RecordingChooserRequest& request) -> std::optional<QList<QUrl>> {
        auto chosen = chooseRecordingFiles(request);
        // The engine may have started while the dialog was open (a call app, the tray): then nothing is built.
        if (!enabled()) return std::nullopt;
        return chosen;
    });
}

// The job goes first: its destruction cancels a running build, whose files are then deleted.
VoiceBuildCard::~VoiceBuildCard() = default;

bool VoiceBuildCard::working() const {
    return job_->stage().kind == VoiceBuildStage::Kind::working;
}

QString VoiceBuildCard::percentText() const {
    return QString::number(working() ? job_->stage().percent : 0) + QLatin1Char('%');
}

double VoiceBuildCard::fraction() const {
    return working() ? static_cast<double>(job_->stage().percent) / 100.0 : 0.0;
}

QString VoiceBuildCard::failure() const {
    return showsFailure() ? job_->stage().message : QString();
}

bool VoiceBuildCard::showsFailure() const {
    return job_->stage().kind == VoiceBuildStage::Kind::failed;
}

bool VoiceBuildCard::showsSuccess() const {
    return !showsFailure() && job_->built().has_value();
}

QString VoiceBuildCard::readyLine() const {
    return QStringLiteral("\u201c") + job_->builtOrEmpty() + QStringLiteral("\u201d is ready and selected.");
}

QStringList VoiceBuildCard::remarkLines() const {
    QStringList lines;
    if (!showsSuccess()) return lines;
    for (const QString& remark : job_->remarks()) lines.append(QStringLiteral("\u2022 ") + remark);
    return lines;
}

void VoiceBuildCard::setDropTargeted(bool targeted) {
    if (targeted && !enabled()) return;
    if (targeted == dropTargeted_) return;
    dropTargeted_ = targeted;
    emit dropTargetedChanged();
}

QColor VoiceBuildCard::fill() const {
    return dropTargeted_ ? DS::withOpacity(DS::accent(), 0.06) : QColor(Qt::transparent);
}

QColor VoiceBuildCard::outline() const {
    return dropTargeted_ ? DS::accent() : DS::teal300();
}

bool VoiceBuildCard::enabled() const {
    return !view_.locked();
}

QStringList VoiceBuildCard::dropKeys() const {
    return {QStringLiteral("text/uri-list")};
}

QString VoiceBuildCard::dropTitle() const {
    return QStringLiteral("Drop recordings here to build a voice");
}

QString VoiceBuildCard::dropHint() const {
    return QStringLiteral(
        "Voicemails, home videos, voice memos \u2014 about three minutes of clear speech. A voice is built from the "
        "recordings themselves; nothing is trained and nothing leaves this computer.");
}

QString VoiceBuildCard::nameKicker() const {
    return QStringLiteral("Name");
}

QString VoiceBuildCard::namePlaceholder() const {
    return QStringLiteral("New voice");
}

QString VoiceBuildCard::chooseLabel() const {
    return QStringLiteral("Choose recordings\u2026");
}

QString VoiceBuildCard::encodingNote() const {
    return QStringLiteral("Encoding the recordings. Nothing leaves this computer.");
}

QString VoiceBuildCard::cancelLabel() const {
    return QStringLiteral("Cancel");
}

void VoiceBuildCard::handleDrop(const QList<QUrl>& urls) {
    setDropTargeted(false);
    if (!enabled()) return;
    loadDroppedURLs(urls, [this](const QList<QUrl>& files) { startBuild(files); });
}

void VoiceBuildCard::loadDroppedURLs(const QList<QUrl>& urls, std::function<void(const QList<QUrl>&)> completion) {
    QList<QUrl> files;
    for (const QUrl& url : urls)
        if (url.isLocalFile()) files.append(url);
    // Qt hands over a drop's addresses at once; the build starts after the drop event has been delivered.
    QMetaObject::invokeMethod(
        this, [files, completion = std::move(completion)] { completion(files); }, Qt::QueuedConnection);
}

void VoiceBuildCard::startBuild(const QList<QUrl>& urls) {
    // The engine may have started between the drop and now.
    if (urls.isEmpty() || !enabled() || !view_.engine() || !view_.registry()) return;
    job_->start(urls, *view_.registry(), builtCallback());
}

void VoiceBuildCard::chooseRecordings() {
    if (!enabled() || working()) return;
    // The dialog waits in a loop of its own: it opens after the click has been delivered, not inside it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!enabled() || !view_.engine() || !view_.registry()) return;
            job_->chooseRecordings(*view_.registry(), builtCallback());
        },
        Qt::QueuedConnection);
}

void VoiceBuildCard::cancelBuild() {
    if (!enabled()) return;
    job_->cancel();
}

void VoiceBuildCard::onBuilt(const QString& id) {
    if (EngineController* engine = view_.engine()) engine->setVoice(id);
}

VoiceBuildJob::OnBuilt VoiceBuildCard::builtCallback() {
    // Held weakly: the job drops a build's outcome once the card is gone, but the callback must not rely on it.
    return [card = QPointer<VoiceBuildCard>(this)](const QString& id) {
        if (card) card->onBuilt(id);
    };
}

}  // namespace vantorelle
