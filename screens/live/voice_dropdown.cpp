#include "screens/live/voice_dropdown.h"

#include <QVariantMap>

#include "app/design/component_rules.h"
#include "app/design/design_tokens.h"

namespace vantorelle {

VoiceDropdownPresentation VoiceDropdownPresentation::of(const QString& voice, EngineState state,
                                                        const QList<Voice>& voices, bool open) {
    VoiceDropdownPresentation p;
    // The name the user gave the voice; a voice the bank no longer lists still reads as its stored identifier.
    p.text = VoiceRegistry::nameOf(voice, voices).value_or(DS::capitalizedWords(voice));
    p.enabled = state == EngineState::stopped;
    p.opacity = p.enabled ? 1.0 : 0.55;
    p.chevronRotation = open ? 180 : 0;
    p.fill = open ? DS::teal50() : QColor(Qt::transparent);
    p.stroke = open ? DS::accent() : DS::grey300();
    for (qsizetype i = 0; i < voices.size(); ++i) {
        const Voice& v = voices[i];
        const bool marked = v.id == voice;
        p.rows.push_back({v.id, v.name, marked, marked ? DS::teal800() : DS::ink(), i + 1 < voices.size()});
    }
    return p;
}

VoiceDropdown::VoiceDropdown(QObject* parent) : QObject(parent) {
    refresh();
}

void VoiceDropdown::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    disconnect(engineConnection_);
    engine_ = engine;
    // The engine passes on the voice bank's changes, so a voice added while the list is open shows in it at once.
    if (engine_) engineConnection_ = connect(engine_, &EngineController::changed, this, &VoiceDropdown::refresh);
    emit engineChanged();
    refresh();
}

void VoiceDropdown::setOpen(bool open) {
    if (open == open_) return;
    open_ = open;
    emit openChanged();
    refresh();
}

void VoiceDropdown::refresh() {
    VoiceDropdownPresentation next;
    if (engine_) {
        next = VoiceDropdownPresentation::of(engine_->voice(), engine_->state(), engine_->registry().voices(), open_);
    } else {
        next = VoiceDropdownPresentation::of(QString(), EngineState::stopped, {}, open_);
    }
    const bool rows = next.rows != presentation_.rows;
    presentation_ = std::move(next);
    emit changed();
    if (rows) emit rowsChanged();
}

QVariantList VoiceDropdown::rows() const {
    QVariantList rows;
    for (const auto& row : presentation_.rows) {
        rows.append(QVariantMap{{QStringLiteral("id"), row.id},
                                {QStringLiteral("name"), row.name},
                                {QStringLiteral("marked"), row.marked},
                                {QStringLiteral("nameColor"), row.nameColor},
                                {QStringLiteral("divider"), row.divider}});
    }
    return rows;
}

void VoiceDropdown::toggle() {
    if (!presentation_.enabled) return;
    setOpen(!open_);
}

void VoiceDropdown::choose(const QString& id) {
    // A list that was already open when the engine started still chooses: only the setting changes, for the next
    // start.
    if (engine_ && engine_->voice() != id) engine_->setVoice(id);
    setOpen(false);
}

}  // namespace vantorelle
