#pragma once

// The Voices screen's controller: the voice bank as rows (the active one marked, built ones removable), the
// confirmation before a removal, the lock while the engine runs, and the build card under the list. QML lays it out:
//
//     VoicesView { id: view; engine: Environment.engine }
//     Repeater { model: view.rows; delegate: VoiceRowView { row: modelData } }    // row.select(), row.remove()
//     BuildCard { card: view.card }
//
// Everything here runs on the main thread. The screen's voice-build job lives in its card and goes with the screen:
// leaving the screen cancels a running build, which then deletes what it wrote.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QString>
#include <optional>

#include "audio/engine_controller.h"
#include "voices/voice_registry.h"

namespace vantorelle {

class VoiceBuildCard;
class VoicesView;

// One row of the list: a voice with the texts and colours it shows as they stand now.
class VoiceRow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the Voices screen makes its rows")
    Q_PROPERTY(QString voiceId READ voiceId CONSTANT)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString badge READ badge NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool removable READ removable NOTIFY changed)
    Q_PROPERTY(QColor nameColor READ nameColor NOTIFY changed)
    Q_PROPERTY(QColor subtitleColor READ subtitleColor NOTIFY changed)
    Q_PROPERTY(QColor badgeColor READ badgeColor NOTIFY changed)
    Q_PROPERTY(QColor badgeOutline READ badgeOutline NOTIFY changed)
    Q_PROPERTY(QColor fill READ fill NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(double badgeClearance READ badgeClearance NOTIFY changed)
    Q_PROPERTY(QString removeLabel READ removeLabel CONSTANT)

public:
    // What a row is made of; two rows show the same when these are equal.
    struct Content {
        Voice voice;
        QString detail;  // the voice's detail, then " · N MB" when its pool's size is known
        bool active = false;
        bool removable = false;
        friend bool operator==(const Content&, const Content&) = default;
    };

    VoiceRow(const Content& content, VoicesView& view);

    const Content& content() const { return content_; }
    void setContent(const Content& content);

    QString voiceId() const { return content_.voice.id; }
    QString name() const { return content_.voice.name; }
    QString detail() const { return content_.detail; }
    // "Speaking as this voice" on the active row, else the detail.
    QString subtitle() const;
    // "ACTIVE" on the active row, else the tag, upper-cased.
    QString badge() const;
    bool active() const { return content_.active; }
    bool removable() const { return content_.removable; }
    QColor nameColor() const;
    QColor subtitleColor() const;
    QColor badgeColor() const;
    QColor badgeOutline() const;
    QColor fill() const;
    QColor outline() const;
    // Room kept free at the badge's trailing side for the Remove button: 64 on removable rows, else 0.
    double badgeClearance() const { return content_.removable ? 64 : 0; }
    QString removeLabel() const;

    // The row was clicked: its voice becomes the one the engine loads next.
    Q_INVOKABLE void select();
    // Its Remove button was clicked: asks before removing.
    Q_INVOKABLE void remove();

signals:
    void changed();

private:
    Content content_;
    VoicesView& view_;
};

class VoicesView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(QQmlListProperty<vantorelle::VoiceRow> rows READ rowList NOTIFY rowsChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged)
    Q_PROPERTY(double lockOpacity READ lockOpacity NOTIFY lockedChanged)
    Q_PROPERTY(vantorelle::VoiceBuildCard* card READ card CONSTANT)
    Q_PROPERTY(bool removing READ removing NOTIFY removingChanged)
    Q_PROPERTY(QString removeTitle READ removeTitle NOTIFY removingChanged)
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString headline READ headline CONSTANT)
    Q_PROPERTY(QString introduction READ introduction CONSTANT)
    Q_PROPERTY(QString lockNote READ lockNote CONSTANT)
    Q_PROPERTY(QString removeMessage READ removeMessage CONSTANT)
    Q_PROPERTY(QStringList removeActions READ removeActions CONSTANT)
    Q_PROPERTY(int removeDestructive READ removeDestructive CONSTANT)

public:
    explicit VoicesView(QObject* parent = nullptr);
    ~VoicesView() override;

    // " · N MB" after the detail when the pool's size is known (whole mebibytes, rounded down), else the detail.
    static QString detailText(const Voice& voice, std::optional<int64_t> megabytes);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    // The voice bank shown: the engine's, unless a test has put a registry of its own.
    VoiceRegistry* registry() const;
    void setRegistry(VoiceRegistry* registry);

    const QList<VoiceRow*>& rows() const { return rows_; }
    QQmlListProperty<VoiceRow> rowList() { return {this, &rows_}; }
    // Nothing is switched, removed or built while a conversion runs (or loads).
    bool locked() const;
    double lockOpacity() const { return locked() ? 0.55 : 1.0; }
    VoiceBuildCard* card() const { return card_; }
    // The voice waiting for the user to confirm its removal.
    const std::optional<Voice>& pendingRemoval() const { return removing_; }
    bool removing() const { return removing_.has_value(); }
    QString removeTitle() const;

    QString kicker() const;
    QString headline() const;
    QString introduction() const;
    QString lockNote() const;
    QString removeMessage() const;
    // The dialog's two actions in order: the removal, then cancel.
    QStringList removeActions() const;
    // The place among them of the action that destroys something, drawn as such: the removal.
    int removeDestructive() const { return 0; }

    // The row of `voice` was clicked: it becomes the active voice (used at the next start). Ignored while locked.
    void select(const Voice& voice);
    // Its Remove button: the dialog asks about it. Ignored while locked.
    void removeButton(const Voice& voice);
    // "Remove voice": removes the voice the dialog asked about, only while the engine is stopped; the dialog closes.
    Q_INVOKABLE void confirmRemove();
    // Cancel, or any other way of closing the dialog.
    Q_INVOKABLE void cancelRemove();

signals:
    void engineChanged();
    void rowsChanged();
    void lockedChanged();
    void removingChanged();

private:
    void refresh();
    void remove(const Voice& voice);
    void setRemoving(const std::optional<Voice>& voice);

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    QPointer<VoiceRegistry> registry_;
    QMetaObject::Connection registryConnection_;
    QList<VoiceRow*> rows_;
    bool locked_ = false;
    std::optional<Voice> removing_;
    VoiceBuildCard* card_ = nullptr;
};

}  // namespace vantorelle
