/*
 * Backs the Account screen by passing settings and sign-out through to the objects QML assigns,
 * and by deriving the account texts from the session at each read. setEngine and setAuth subscribe
 * to the assigned object and relay its change signal as settingsChanged or accountChanged. With no
 * object assigned, settings read false, writes are dropped and the user counts as not signed in.
 * The login switch and its error text are kept here instead, and applyLaunchAtLogin brings the
 * switch back in line with the system's entry when a change fails.
 */
#include "screens/account/account_view.h"

#include "platform/identity/identity.h"
#include "practice/upload_service.h"
#include "screens/account/bundle_info.h"

namespace vantorelle {

namespace {

// The value of a version key when it is text, else `fallback`.
QString versionValue(const QVariantMap& info, const char* key, const char* fallback) {
    // The type is compared, not converted: a build stored as the integer 42 yields the fallback,
    // while an empty text is kept.
    const QVariant value = info.value(QString::fromLatin1(key));
    return value.metaType() == QMetaType::fromType<QString>() ? value.toString() : QString::fromLatin1(fallback);
}

}  // namespace

AccountView::AccountView(QObject* parent) : AccountView(std::make_unique<LoginItem>(), parent) {}

// The item must not be null: it is dereferenced here and in applyLaunchAtLogin without a check.
AccountView::AccountView(std::unique_ptr<LoginItem> loginItem, QObject* parent)
    : QObject(parent), loginItem_(std::move(loginItem)) {
    // Read, never written: only the user's change of the switch registers or unregisters.
    launchAtLogin_ = loginItem_->status() == LoginItem::Status::enabled;
}

AccountView::~AccountView() = default;

void AccountView::setEngine(EngineController* engine) {
    if (engine == engine_) return;
    // Without this the previous controller's changes would go on refreshing the screen. On the
    // first call the connection is empty and nothing happens.
    disconnect(engineConnection_);
    engine_ = engine;
    if (engine_) engineConnection_ = connect(engine_, &EngineController::changed, this, &AccountView::settingsChanged);
    emit engineChanged();
    emit settingsChanged();
}

void AccountView::setShowWatermark(bool on) {
    // Emits nothing itself: the screen refreshes when the controller's changed signal arrives as
    // settingsChanged.
    if (engine_) engine_->setShowWatermark(on);
}

bool AccountView::canContribute() {
    // Rests on the upload address alone, not on the engine or on who is signed in.
    return UploadService::canSend();
}

void AccountView::setContributeRecordings(bool on) {
    if (engine_) engine_->setContributeRecordings(on);
}

void AccountView::setAutoActivate(bool on) {
    if (engine_) engine_->setAutoActivate(on);
}

void AccountView::setAuth(AccountSession* auth) {
    if (auth == auth_) return;
    disconnect(authConnection_);
    auth_ = auth;
    if (auth_) authConnection_ = connect(auth_, &AccountSession::stateChanged, this, &AccountView::accountChanged);
    emit accountChanged();
}

QString AccountView::kicker() const {
    return QStringLiteral("Account");
}

QString AccountView::accountStatus() const {
    // Any state other than skipped counts as signed in, so a session with neither name nor e-mail
    // still gets the last text.
    if (!auth_ || auth_->state() == AccountSession::State::skipped) return QStringLiteral("Not signed in");
    if (auto name = auth_->userName()) return *name;
    if (auto email = auth_->userEmail()) return *email;
    return QStringLiteral("Signed in");
}

QString AccountView::cardTitle() const {
    const bool signedIn = auth_ && auth_->state() != AccountSession::State::skipped;
    // The name is passed over here, unlike in accountStatus.
    if (auto email = signedIn ? auth_->userEmail() : std::nullopt) return *email;
    return QStringLiteral("Quorvan Durezu account");
}

QString AccountView::cardCaption() const {
    if (!showsSignOut()) return IdentityError::notConfiguredText();
    return QStringLiteral(
        "Your voices and practice progress are tied to this account. Audio still stays on this "
        "computer.");
}

bool AccountView::showsSignOut() const {
    // accountStatus and cardTitle spell out this same test; change them together, or the card
    // could name a user without offering sign-out.
    return auth_ && auth_->state() != AccountSession::State::skipped;
}

QString AccountView::signOutLabel() const {
    return QStringLiteral("Sign out");
}

QString AccountView::startupKicker() const {
    return QStringLiteral("Startup");
}

QString AccountView::experimentsKicker() const {
    return QStringLiteral("Experiments");
}

QString AccountView::loginItemTitle() const {
    return QStringLiteral("Open Vantorelle at login");
}

QString AccountView::loginItemCaption() const {
    return QStringLiteral("Keeps the tray widget always available.");
}

QString AccountView::watermarkTitle() const {
    return QStringLiteral("Show a marker on video");
}

QString AccountView::watermarkCaption() const {
    return QStringLiteral(
        "A small badge along the bottom of your video: the Vantorelle mark and a microphone. It turns gold with an "
        "open microphone only when your converted voice is genuinely reaching the call — conversion running and the "
        "app actually listening to the Vantorelle microphone. Otherwise the microphone is struck through, which is "
        "your cue that the person you are speaking to is not hearing the converted voice. Symbols rather than words, "
        "so it still reads when a call app mirrors your self-view.");
}

QString AccountView::contributeTitle() const {
    return QStringLiteral("Help improve Vantorelle");
}

QString AccountView::contributeCaption() const {
    return QStringLiteral(
        "On. Practice takes you accept are uploaded to your account with the sentence you read and its score, so they "
        "can teach the models what electrolarynx speech sounds like. Real conversations are never recorded and never "
        "leave this computer, and you can switch this off whenever you like.");
}

QString AccountView::autoActivateTitle() const {
    return QStringLiteral("Activate automatically");
}

QString AccountView::autoActivateCaption() const {
    return QStringLiteral("Start converting the moment a call app selects the Vantorelle microphone.");
}

QString AccountView::gateTitle() const {
    return QStringLiteral("Electrolarynx gate");
}

QString AccountView::gateCaption() const {
    return QStringLiteral(
        "Only convert audio that sounds like your electrolarynx — a steady buzz at one fixed pitch. Blocks the echo of "
        "the other side's voice when it plays through speakers, and ambient speech in the room. Applies immediately, "
        "even mid-call.");
}

QString AccountView::appVersionLabel(const QVariantMap& info) {
    // Each key falls back on its own: version 1.2 and build 34 without a commit give "Vantorelle
    // 1.2 (34) · dev".
    return QStringLiteral("Vantorelle ") + versionValue(info, "CFBundleShortVersionString", "?") +
           QStringLiteral(" (") + versionValue(info, "CFBundleVersion", "?") + QStringLiteral(") · ") +
           versionValue(info, "VTGitCommit", "dev");
}

QString AccountView::versionLabel() const {
    return appVersionLabel(bundleInfo());
}

void AccountView::signOut() {
    if (auth_) auth_->signOut();
}

void AccountView::setLaunchAtLogin(bool on) {
    applyLaunchAtLogin(on, /*retry=*/true);
}

void AccountView::applyLaunchAtLogin(bool on, bool retry) {
    // The switch moves before the system is asked, so a failure below has to move it back.
    if (on != launchAtLogin_) {
        launchAtLogin_ = on;
        emit launchAtLoginChanged();
    }
    try {
        on ? loginItem_->registerItem() : loginItem_->unregisterItem();
        return;
    } catch (const LoginItemError& error) {
        // If the second attempt fails too, its text replaces the first one's.
        loginError_ = error.text();
        emit loginErrorChanged();
    }
    // The switch shows what the entry now is; a change of the switch is applied in turn, once.
    const bool enabled = loginItem_->status() == LoginItem::Status::enabled;
    // The entry is already as asked despite the error, so the switch is right.
    if (enabled == on) return;
    // Turning on fails and the entry is still off: this call sets the switch to off and
    // unregisters. Passing false for retry bounds the recursion at two attempts.
    if (retry) return applyLaunchAtLogin(enabled, /*retry=*/false);
    // Reached only when the second attempt failed and left the entry in the opposite state: the
    // switch follows it, with no further system call.
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged();
}

// The elGateEnabled property has no WRITE, so QML changes the gate through this call.
void AccountView::setElectrolarynxGate(bool on) {
    if (engine_) engine_->setElGateEnabled(on);
}

}  // namespace vantorelle
