/*
 * Uploads data in two steps: call posts a JSON object to the configured address and decodes the
 * answer into a Slot, and put sends the bytes to the address in that Slot. Before posting, call
 * blocks its thread while the main thread asks the token provider, so it needs a worker thread and
 * a running main event loop. Provider and limits are shared by the whole process, each behind its
 * own mutex, and every request works with the copies taken while it is prepared.
 */
#include "practice/upload_service.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QUuid>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "platform/base/json_fields.h"
#include "platform/base/settings.h"
#include "platform/http/http.h"

#ifndef VANTORELLE_UPLOAD_BASE_URL
#define VANTORELLE_UPLOAD_BASE_URL ""
#endif

namespace vantorelle {

namespace {

constexpr char kDeviceIDKey[] = "uploadDeviceID";

// The provider may renew an expired token over the network (its own requests have limits of their own); past this a
// provider that never answers stops the flush instead of holding it for ever.
constexpr auto kTokenWait = std::chrono::minutes(2);

std::mutex providerMutex;
// Hands out a bare reference, so callers hold providerMutex for as long as they use it.
UploadService::TokenProvider& provider() {
    static UploadService::TokenProvider current;
    return current;
}

std::mutex limitsMutex;
HttpLimits& currentLimits() {
    static HttpLimits limits{.connect = std::chrono::seconds(60),
                             .idle = std::chrono::seconds(60),
                             .total = std::chrono::milliseconds(0),
                             .maxBodyBytes = UploadService::kMaxAnswerBytes};
    return limits;
}

// Asks the provider on the main thread and waits here for its answer.
std::optional<QString> askForToken(const std::stop_token& stop) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw UploadService::Unavailable("no main thread to ask for the access token");
    // The job below is queued to the main thread's event loop; waiting on that same thread would
    // keep the job from ever running.
    if (QThread::currentThread() == app->thread())
        throw std::logic_error("the upload service waits for the main thread and must not run on it");

    auto promise = std::make_shared<std::promise<std::optional<QString>>>();
    std::future<std::optional<QString>> answer = promise->get_future();
    // Only the main-thread job and the completion hold the promise: when the provider drops the completion unanswered
    // (or the job is dropped at exit), the wait below ends with a broken promise instead of running into its limit.
    QMetaObject::invokeMethod(
        app,
        [promise = std::move(promise)]() mutable {
            // A promise takes one value, and a second set would throw. The first exchange returns
            // false and wins: if a provider completes with a token and then throws, the token
            // stands and the exception is dropped.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            auto settle = [promise, answered](auto&& fulfil) {
                if (!answered->exchange(true)) fulfil(*promise);
            };
            UploadService::TokenProvider current;
            {
                // Copied under the lock but called outside it, so a provider that itself calls
                // setTokenProvider does not deadlock on this mutex.
                std::lock_guard lock(providerMutex);
                current = provider();
            }
            try {
                if (!current) {
                    settle([](auto& p) { p.set_value(std::nullopt); });
                } else {
                    current([settle](std::optional<QString> token) {
                        settle([&](auto& p) { p.set_value(std::move(token)); });
                    });
                }
            } catch (...) {
                // Carries the provider's exception to the waiting thread, where get() rethrows it,
                // instead of letting it escape into the event loop.
                settle([](auto& p) { p.set_exception(std::current_exception()); });
            }
            // The closure may outlive its run. With its share gone, only copies of the completion
            // can keep the promise once this call returns.
            promise.reset();
        },
        Qt::QueuedConnection);

    // Waiting in slices of 100 ms lets a stop request be noticed within about that time. The
    // steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kTokenWait;
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (stop.stop_requested()) throw UploadService::Unavailable("stopped while waiting for the access token");
        if (std::chrono::steady_clock::now() > deadline)
            throw UploadService::Unavailable("the access-token provider did not answer");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        throw UploadService::Unavailable("the access-token provider gave no answer");
    }
}

// Gives errors one value for an answer without a usable status: 503 stays 503, while 0 becomes -1.
int statusOf(const HttpResponse& answer) {
    return answer.status > 0 ? answer.status : -1;
}

QString stringField(const nlohmann::json& object, const char* key) {
    const auto value = stringMember(object, key);
    if (!value) throw UploadService::DecodingError(std::string("the slot answer has no text \"") + key + "\"");
    return QString::fromStdString(*value);
}

}  // namespace

UploadService::UploadError::UploadError(int status)
    : std::runtime_error("bad response: " + std::to_string(status)), status_(status) {}

UploadService::UploadError UploadService::UploadError::badResponse(int status) {
    return UploadError(status);
}

HttpLimits UploadService::limits() {
    std::lock_guard lock(limitsMutex);
    return currentLimits();
}

void UploadService::setLimits(const HttpLimits& limits) {
    std::lock_guard lock(limitsMutex);
    currentLimits() = limits;
}

QString UploadService::baseURL() {
    // A variable that is set but empty still counts as set and hides the compiled-in address.
    if (qEnvironmentVariableIsSet("VANTORELLE_UPLOAD_BASE_URL"))
        return qEnvironmentVariable("VANTORELLE_UPLOAD_BASE_URL");
    return QStringLiteral(VANTORELLE_UPLOAD_BASE_URL);
}

bool UploadService::canSend() {
    return isHttpsAddress(baseURL());
}

void UploadService::setTokenProvider(TokenProvider tokenProvider) {
    std::lock_guard lock(providerMutex);
    provider() = std::move(tokenProvider);
}

QString UploadService::deviceID() {
    Settings settings;
    const QVariant stored = settings.value(kDeviceIDKey);
    // A stored value of another type, or an empty text, is replaced by a new ID, which is saved so
    // that later calls return the same one.
    if (stored.typeId() == QMetaType::QString && !stored.toString().isEmpty()) return stored.toString();
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    settings.setValue(kDeviceIDKey, made);
    return made;
}

UploadService::Slot UploadService::decodeSlot(const QByteArray& body) {
    const auto answer = jsonObject(std::string_view(body.constData(), size_t(body.size())));
    if (!answer) throw DecodingError("the slot answer is not a JSON object");
    Slot slot{.uploadID = stringField(*answer, "upload_id"),
              .uploadURL = stringField(*answer, "upload_url"),
              .contentType = stringField(*answer, "content_type")};
    // Any other address would have the PUT reach another service, or (file:) write the recording over a local file.
    if (!isHttpsAddress(slot.uploadURL)) throw DecodingError("the slot's upload_url is not an absolute https address");
    return slot;
}

UploadService::Slot UploadService::call(const QString& route, nlohmann::json fields, std::stop_token stop) {
    // Read once, so the address checked is the one posted to, and checked before the token wait.
    const QString base = baseURL();
    if (!isHttpsAddress(base)) throw Unavailable("no https address for the upload service is configured");
    // Anything but an object is dropped, since assigning by key into an array or a text would
    // throw.
    if (!fields.is_object()) fields = nlohmann::json::object();
    fields["route"] = route.toStdString();
    const std::optional<QString> token = askForToken(stop);
    // The device ID identifies the sender only when there is no token.
    if (!token) fields["device_id"] = deviceID().toStdString();

    HttpRequest request{.method = "POST",
                        .url = base,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = QByteArray::fromStdString(fields.dump()),
                        .limits = limits(),
                        .stop = std::move(stop)};
    if (token) request.headers.push_back({"Authorization", "Bearer " + token->toUtf8()});

    HttpResponse answer;
    try {
        answer = httpPerform(request);
    } catch (const HttpError& e) {
        // An answer over the size limit is reported like one that cannot be decoded; other
        // transport errors pass unchanged.
        if (e.kind() == HttpError::Kind::tooLarge) throw DecodingError(e.what());
        throw;
    }
    // Stricter than put: a 204 there is success, here it throws.
    if (answer.status != 200) throw UploadError::badResponse(statusOf(answer));
    return decodeSlot(answer.body);
}

// Does not check the address itself but relies on decodeSlot having done so. Neither token nor
// device ID is added to this request.
void UploadService::put(const QByteArray& data, const Slot& slot, std::stop_token stop) {
    const HttpRequest request{.method = "PUT",
                              .url = slot.uploadURL,
                              .headers = {{"Content-Type", slot.contentType.toUtf8()}},
                              .body = data,
                              .limits = limits(),
                              .stop = std::move(stop)};
    const HttpResponse answer = httpPerform(request);
    if (answer.status < 200 || answer.status > 299) throw UploadError::badResponse(statusOf(answer));
}

}  // namespace vantorelle
