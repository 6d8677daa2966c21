/*
 * Turns the engine's state and the registry's voices into list rows, and carries the user's clicks
 * back to both. Signals from the engine, or from a registry set on the view, lead to refresh,
 * which settles the lock first and then updates or rebuilds the rows. A row hands its clicks to
 * the view: selecting sets the engine's voice, while removing only stores the voice until
 * confirmRemove or cancelRemove follows. Selecting, asking and confirming check the lock, which
 * the build card reads too.
 */
#include "screens/voices/voices_view.h"

#include "app/design/design_tokens.h"
#include "screens/voices/voice_build_card.h"

namespace vantorelle {

namespace {

// The identifier the active voice falls back to when the last voice is gone.
constexpr char kFallbackVoice[] = "mavik";

}  // namespace

// ---- VoiceRow ----

VoiceRow::VoiceRow(const Content& content, VoicesView& view) : QObject(&view), content_(content), view_(view) {}

void VoiceRow::setContent(const Content& content) {
    // Refresh calls this for every kept row, so equal content must stay silent or each engine
    // change would make QML read all rows again.
    if (content == content_) return;
    content_ = content;
    emit changed();
}

QString VoiceRow::subtitle() const {
    return content_.active ? QStringLiteral("Speaking as this voice") : content_.detail;
}

QString VoiceRow::badge() const {
    return (content_.active ? QStringLiteral("Active") : content_.voice.tag).toUpper();
}

QColor VoiceRow::nameColor() const {
    return content_.active ? DS::teal800() : DS::ink();
}

QColor VoiceRow::subtitleColor() const {
    return content_.active ? DS::teal700() : DS::grey500();
}

QColor VoiceRow::badgeColor() const {
    return content_.active ? DS::teal700() : DS::grey500();
}

QColor VoiceRow::badgeOutline() const {
    return content_.active ? DS::teal300() : DS::grey300();
}

QColor VoiceRow::fill() const {
    return content_.active ? DS::withOpacity(DS::accent(), 0.06) : QColor(Qt::transparent);
}

QColor VoiceRow::outline() const {
    return content_.active ? DS::accent() : QColor(Qt::transparent);
}

QString VoiceRow::removeLabel() const {
    return QStringLiteral("Remove");
}

void VoiceRow::select() {
    view_.select(content_.voice);
}

void VoiceRow::remove() {
    view_.removeButton(content_.voice);
}

// ---- VoicesView ----

VoicesView::VoicesView(QObject* parent) : QObject(parent), card_(new VoiceBuildCard(*this)) {
    // The card's constructor takes no parent, so the view becomes its owner here and deletes it as
    // a child.
    card_->setParent(this);
}

VoicesView::~VoicesView() = default;

QString VoicesView::detailText(const Voice& voice, std::optional<int64_t> megabytes) {
    // Only an unknown size leaves the suffix out: a known 0 still gives " · 0 MB", and 42 gives "
    // · 42 MB".
    if (!megabytes) return voice.detail;
    return voice.detail + QStringLiteral(" \u00b7 ") + QString::number(*megabytes) + QStringLiteral(" MB");
}

void VoicesView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    // Without this the previous engine would go on triggering refresh after being replaced.
    disconnect(engineConnection_);
    engine_ = engine;
    // The engine passes on the registry's changes as its own: one signal covers state, settings and voices.
    if (engine_) engineConnection_ = connect(engine_, &EngineController::changed, this, &VoicesView::refresh);
    emit engineChanged();
    refresh();
}

VoiceRegistry* VoicesView::registry() const {
    // A registry set on the view wins over the engine's; the result is null when there is neither.
    if (registry_) return registry_;
    return engine_ ? &engine_->registry() : nullptr;
}

// Passing null returns the view to the engine's own registry.
void VoicesView::setRegistry(VoiceRegistry* registry) {
    disconnect(registryConnection_);
    registry_ = registry;
    if (registry_) registryConnection_ = connect(registry_, &VoiceRegistry::voicesChanged, this, &VoicesView::refresh);
    refresh();
}

bool VoicesView::locked() const {
    // The value as of the last refresh, not a fresh question to the engine.
    return locked_;
}

void VoicesView::refresh() {
    // Any state but stopped locks the screen; with no engine it is unlocked.
    const bool locked = engine_ && engine_->state() != EngineState::stopped;
    if (locked != locked_) {
        // Stored before the signal, because the card's handler reads it back through locked().
        locked_ = locked;
        // The dialog must not outlive the lock's start: "Remove voice" would delete the files the engine loads.
        if (locked_) setRemoving(std::nullopt);
        emit lockedChanged();
    }

    QList<VoiceRow::Content> contents;
    // Without an engine there is no active voice to mark, so the list stays empty even when a
    // registry is set.
    if (VoiceRegistry* bank = registry(); bank && engine_) {
        const QString active = engine_->voice();
        for (const Voice& voice : bank->voices()) {
            contents.append({.voice = voice,
                             .detail = detailText(voice, bank->diskUsage(voice.id)),
                             .active = voice.id == active,
                             .removable = !bank->presetIDs().contains(voice.id)});
        }
    }

    // Rows keep their objects while the same voices stand in the same order, so a redraw does not rebuild the list
    // under the pointer; any other change makes the rows anew.
    bool sameVoices = contents.size() == rows_.size();
    // Differing sizes skip the loop, so both indexes stay in range. With rows a, b and voices a, c
    // it stops after i = 1 and the rows are rebuilt.
    for (qsizetype i = 0; sameVoices && i < contents.size(); ++i)
        sameVoices = rows_[i]->content().voice.id == contents[i].voice.id;
    if (sameVoices) {
        for (qsizetype i = 0; i < contents.size(); ++i) rows_[i]->setContent(contents[i]);
        return;
    }
    // The old rows are kept aside so that rows_ already holds the new ones when rowsChanged makes
    // QML read it.
    const QList<VoiceRow*> old = rows_;
    rows_.clear();
    for (const auto& content : contents) rows_.append(new VoiceRow(content, *this));
    emit rowsChanged();
    // QML lets go of the old rows while it handles the signal; they go once it is done.
    for (VoiceRow* row : old) row->deleteLater();
}

void VoicesView::select(const Voice& voice) {
    if (!engine_ || locked()) return;
    engine_->setVoice(voice.id);
}

void VoicesView::removeButton(const Voice& voice) {
    if (!engine_ || locked()) return;
    setRemoving(voice);
}

void VoicesView::confirmRemove() {
    // A copy, since the next line empties removing_.
    const std::optional<Voice> voice = removing_;
    setRemoving(std::nullopt);
    // Only while stopped: a loading or live engine reads the active voice's files.
    if (!voice || !engine_ || locked()) return;
    remove(*voice);
}

void VoicesView::cancelRemove() {
    setRemoving(std::nullopt);
}

void VoicesView::remove(const Voice& voice) {
    VoiceRegistry* bank = registry();
    if (!bank) return;
    bank->remove(voice.id);
    // Removing a voice that isn't active leaves the engine's choice alone; otherwise the first
    // remaining voice takes over.
    if (engine_->voice() != voice.id) return;
    const QList<Voice>& left = bank->voices();
    engine_->setVoice(left.isEmpty() ? QString::fromLatin1(kFallbackVoice) : left.first().id);
}

void VoicesView::setRemoving(const std::optional<Voice>& voice) {
    // Closing a dialog that confirmRemove has already closed ends here, without a second signal.
    if (voice == removing_) return;
    removing_ = voice;
    emit removingChanged();
}

QString VoicesView::removeTitle() const {
    return QStringLiteral("Remove \u201c") + (removing_ ? removing_->name : QString()) + QStringLiteral("\u201d?");
}

QString VoicesView::kicker() const {
    return QStringLiteral("Voice bank");
}

QString VoicesView::headline() const {
    return QStringLiteral("Your voices");
}

QString VoicesView::introduction() const {
    return QStringLiteral(
        "Voices are built from ordinary recordings and stay on this computer. Switching voices swaps the lookup pool "
        "\u2014 no training anywhere.");
}

QString VoicesView::lockNote() const {
    return QStringLiteral("Deactivate on the Live screen to switch or remove voices.");
}

QString VoicesView::removeMessage() const {
    return QStringLiteral("Deletes the voice from this computer. The recordings it was built from are not touched.");
}

// The order is tied to removeDestructive(), whose 0 points at the first entry.
QStringList VoicesView::removeActions() const {
    return {QStringLiteral("Remove voice"), QStringLiteral("Cancel")};
}

}  // namespace vantorelle
