#pragma once

// The voice picker of the Live screen: the voice the engine loads at its next start (the setting activeVoice, shown
// by the name the voice bank lists for it, or by its identifier with each word capitalized when the bank does not
// list it), and a list of the voice bank to choose another. It can be opened
// only while the engine is stopped; a choice writes the setting and nothing else.
//
//     VoiceDropdown { id: picker; engine: Environment.engine }     // QML
//     DSHover { enabled: picker.enabled; onClicked: picker.toggle() }
//     Repeater { model: picker.rows; ... onClicked: picker.choose(modelData.id) }

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <vector>

#include "audio/engine_controller.h"
#include "voices/voice_registry.h"

namespace vantorelle {

// Everything the picker shows for one voice setting, engine state, voice list and open flag.
struct VoiceDropdownPresentation {
    QString text;
    bool enabled = false;
    double opacity = 1;
    double chevronRotation = 0;
    QColor fill;
    QColor stroke;
    struct Row {
        QString id;
        QString name;
        bool marked = false;
        QColor nameColor;
        bool divider = false;  // a hairline under every row but the last
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;

    static VoiceDropdownPresentation of(const QString& voice, EngineState state, const QList<Voice>& voices, bool open);
};

class VoiceDropdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(bool open READ open WRITE setOpen NOTIFY openChanged)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(double opacity READ opacity NOTIFY changed)
    Q_PROPERTY(double chevronRotation READ chevronRotation NOTIFY changed)
    Q_PROPERTY(QColor fill READ fill NOTIFY changed)
    Q_PROPERTY(QColor stroke READ stroke NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

public:
    explicit VoiceDropdown(QObject* parent = nullptr);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    bool open() const { return open_; }
    // Also how the list's popup reports a click outside it.
    void setOpen(bool open);

    const VoiceDropdownPresentation& presentation() const { return presentation_; }
    QString text() const { return presentation_.text; }
    bool enabled() const { return presentation_.enabled; }
    double opacity() const { return presentation_.opacity; }
    double chevronRotation() const { return presentation_.chevronRotation; }
    QColor fill() const { return presentation_.fill; }
    QColor stroke() const { return presentation_.stroke; }
    // id, name, marked, nameColor, divider per voice
    QVariantList rows() const;

    // The control was pressed: opens or closes the list; inert unless the engine is stopped.
    Q_INVOKABLE void toggle();
    // A row was chosen: its voice becomes the setting activeVoice, and the list closes.
    Q_INVOKABLE void choose(const QString& id);

signals:
    void engineChanged();
    void openChanged();
    void changed();
    void rowsChanged();

private:
    void refresh();

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    bool open_ = false;
    VoiceDropdownPresentation presentation_;
};

}  // namespace vantorelle
