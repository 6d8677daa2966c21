#pragma once

// The build card under the voice list: the drop prompt with the Name field and "Choose recordings…", the percentage
// while the screen's voice-build job encodes, and under the card why a build failed or that the new voice is ready.
//
//     DropArea { keys: card.dropKeys; onDropped: drop => card.handleDrop(drop.urls) }    // QML
//     card.name = "Grandpa"; card.chooseRecordings(); card.cancelBuild();
//
// The card owns the job: made with the screen, destroyed with it (which cancels a running build). Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

#include "voices/voice_build_job.h"

namespace vantorelle {

class VoicesView;

class VoiceBuildCard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the Voices screen makes its build card")
    Q_PROPERTY(bool working READ working NOTIFY stageChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY stageChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY stageChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY stageChanged)
    Q_PROPERTY(bool showsFailure READ showsFailure NOTIFY stageChanged)
    Q_PROPERTY(bool showsSuccess READ showsSuccess NOTIFY resultChanged)
    Q_PROPERTY(QString readyLine READ readyLine NOTIFY resultChanged)
    Q_PROPERTY(QStringList remarkLines READ remarkLines NOTIFY resultChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool dropTargeted READ dropTargeted WRITE setDropTargeted NOTIFY dropTargetedChanged)
    Q_PROPERTY(QColor fill READ fill NOTIFY dropTargetedChanged)
    Q_PROPERTY(QColor outline READ outline NOTIFY dropTargetedChanged)
    Q_PROPERTY(double outlineWidth READ outlineWidth CONSTANT)
    Q_PROPERTY(QList<qreal> dashPattern READ dashPattern CONSTANT)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(double opacity READ opacity NOTIFY enabledChanged)
    Q_PROPERTY(QStringList dropKeys READ dropKeys CONSTANT)
    Q_PROPERTY(QString dropTitle READ dropTitle CONSTANT)
    Q_PROPERTY(QString dropHint READ dropHint CONSTANT)
    Q_PROPERTY(QString nameKicker READ nameKicker CONSTANT)
    Q_PROPERTY(QString namePlaceholder READ namePlaceholder CONSTANT)
    Q_PROPERTY(QString chooseLabel READ chooseLabel CONSTANT)
    Q_PROPERTY(QString encodingNote READ encodingNote CONSTANT)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)

public:
    explicit VoiceBuildCard(VoicesView& view);
    ~VoiceBuildCard() override;

    VoiceBuildJob& job() { return *job_; }

    bool working() const;
    // "42%" while working.
    QString percentText() const;
    // The bar's filled share, 0 to 1.
    double fraction() const;
    // The message of a failed start or build, else empty.
    QString failure() const;
    bool showsFailure() const;
    // The last build succeeded and nothing has taken its place under the card yet.
    bool showsSuccess() const;
    // "“Grandpa” is ready and selected."
    QString readyLine() const;
    // While the success shows: "• " and each remark of the last build, verbatim.
    QStringList remarkLines() const;
    QString name() const { return job_->name(); }
    void setName(const QString& name) { job_->setName(name); }
    bool dropTargeted() const { return dropTargeted_; }
    void setDropTargeted(bool targeted);
    QColor fill() const;
    QColor outline() const;
    double outlineWidth() const { return kOutlineWidth; }
    // 5 points drawn and 4 left out, counted in line widths as Qt Quick Shapes counts a dash pattern.
    QList<qreal> dashPattern() const { return {5 / kOutlineWidth, 4 / kOutlineWidth}; }
    bool enabled() const;
    double opacity() const { return enabled() ? 1.0 : 0.55; }
    // What a drag must carry for the card to take it: file addresses.
    QStringList dropKeys() const;

    QString dropTitle() const;
    QString dropHint() const;
    QString nameKicker() const;
    QString namePlaceholder() const;
    QString chooseLabel() const;
    QString encodingNote() const;
    QString cancelLabel() const;

    // The drop of `urls`: the local files among them, in drop order, go to startBuild on the next turn of the main
    // loop. Ignored while the screen is locked; the drop counts as accepted either way.
    Q_INVOKABLE void handleDrop(const QList<QUrl>& urls);
    // "Choose recordings…": the file chooser, on the next turn of the main loop, then a build from what was chosen.
    Q_INVOKABLE void chooseRecordings();
    // "Cancel": the running build is cancelled, and the card shows the drop prompt again at once.
    Q_INVOKABLE void cancelBuild();

    // The local file addresses among a drop's, in order, handed to `completion` on the next turn of the main loop
    // (never while the drop is being delivered); nothing is called when the card is gone by then.
    void loadDroppedURLs(const QList<QUrl>& urls, std::function<void(const QList<QUrl>&)> completion);
    // A build from the recordings among `urls`; an empty list does nothing, and so does a locked screen.
    void startBuild(const QList<QUrl>& urls);
    // A build finished: its voice becomes the active one, whatever the engine does now.
    void onBuilt(const QString& id);

signals:
    void stageChanged();
    void resultChanged();
    void nameChanged();
    void dropTargetedChanged();
    void enabledChanged();

private:
    static constexpr double kOutlineWidth = 1.5;

    VoiceBuildJob::OnBuilt builtCallback();

    VoicesView& view_;
    std::unique_ptr<VoiceBuildJob> job_;
    bool dropTargeted_ = false;
};

}  // namespace vantorelle
