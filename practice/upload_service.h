#pragma once

// The client of the upload web API, which takes accepted practice takes in two requests: a JSON request for an upload
// slot (the sentence, the time, the score, and who uploads), then a PUT of the recording to the address the slot
// names. The contribution queue (PracticeUploader) is its only caller:
//
//     UploadService::Slot slot = UploadService::call("create_practice_upload", fields);  // on the uploader's queue
//     UploadService::put(wavBytes, slot);
//
// A signed-in user's slot request carries "Authorization: Bearer <token>"; without a token it carries the anonymous
// "device_id" instead, and the PUT carries neither. Both calls block on the network (never on the main thread) and
// throw; nothing is retried here.

#include <QByteArray>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "platform/http/http.h"

namespace vantorelle {

class UploadService {
public:
    struct Slot {
        QString uploadID;     // "upload_id"
        QString uploadURL;    // "upload_url", an absolute https address
        QString contentType;  // "content_type", sent verbatim with the PUT
    };

    // An HTTP answer with a status that does not count as success: the slot request wants exactly 200, the PUT any
    // 2xx. -1 when the answer was not HTTP.
    class UploadError : public std::runtime_error {
    public:
        static UploadError badResponse(int status);
        int status() const noexcept { return status_; }

    private:
        explicit UploadError(int status);
        int status_;
    };

    // A slot answer that is not the API's: not JSON, a key missing or of the wrong type, an upload address that is not
    // an absolute https address, or larger than any slot answer can be.
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Nothing can be sent: no usable base address is configured, or nobody answered the question for a token.
    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The access-token provider runs on the main thread and hands its answer (none when nobody is signed in) to the
    // completion, at once or later; the completion may be called from any thread, once.
    using TokenCompletion = std::function<void(std::optional<QString> token)>;
    using TokenProvider = std::function<void(TokenCompletion completion)>;

    // The API's address: the environment variable VANTORELLE_UPLOAD_BASE_URL when it is set, else the build's value of
    // that name. Slot requests go to it as it is. Empty or not https: nothing is sent.
    static QString baseURL();
    // Whether this build can send anything at all: baseURL() is an absolute https address. Without one no take is
    // queued and nothing offers to send.
    static bool canSend();

    // Set on the main thread by the application shell. Until then, and after a provider that is empty, there is no
    // token.
    static void setTokenProvider(TokenProvider provider);

    // The anonymous uploader identity, the setting "uploadDeviceID": made on first need as a new upper-case UUID
    // and kept ever after. A stored value that is not a non-empty text counts as absent.
    static QString deviceID();

    // Asks for an upload slot: POST of `fields` with "route" set to `route`, and "device_id" when the token provider
    // (asked once, on the main thread) yields none. Throws UploadError, DecodingError, Unavailable, or HttpError for
    // the transport (a token holding CR, LF or NUL refuses the request before it is sent).
    static Slot call(const QString& route, nlohmann::json fields, std::stop_token stop = {});

    // PUTs the recording's bytes to the slot's address with its content type and nothing else. Throws UploadError or
    // HttpError (a content type holding CR, LF or NUL refuses the request before it is sent).
    static void put(const QByteArray& data, const Slot& slot, std::stop_token stop = {});

    // The slot answer's body decoded; throws DecodingError.
    static Slot decodeSlot(const QByteArray& body);

    // The largest answer taken from either request: a slot answer is three short texts.
    static constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

    // The limits of both requests: 60 s to connect and 60 s without a byte moving (a slow upload that keeps moving is
    // never cut), answers capped at kMaxAnswerBytes. Tests shorten them.
    static HttpLimits limits();
    static void setLimits(const HttpLimits& limits);
};

}  // namespace vantorelle
