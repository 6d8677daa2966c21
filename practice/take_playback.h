#pragma once

// Playing a practice take back, as recorded or as the other side of a call would hear it: converted offline by the
// chosen engine and voice into practice_converted.wav in the private temporary folder, then played.
//
//     TakePlayback playback;                                     // main thread, for the screen's life
//     playback.play(model.takeURL(), TakePlayback::Mode::raw);   // playing() is raw until the end or stop()
//     playback.playConverted(model.takeURL(), "mavik", false);   // returns at once; preparing() until it plays
//
// Everything the screen reads changes on the main thread. Building the converter, loading the voice and converting
// the take run one after another on the playback's own serial queue, never on the main thread: the window stays
// responsive. The converter built there is kept for the next take while the engine and the voice stay the same. Any
// stop or later play abandons a conversion under way: what it makes never plays.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/ml_stage_error.h"
#include "engine/voice_converter.h"
#include "platform/sound_server/take_player.h"

namespace vantorelle {

class TakePlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant playing READ playingForScreens NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorForScreens NOTIFY changed)

public:
    // Which version of the take plays.
    enum class Mode { raw, converted };
    Q_ENUM(Mode)

    // The product's errors of the conversion (ProductError, domain "Vantorelle").
    static constexpr int kCouldNotRead = 5;      // "could not read the recording"
    static constexpr int kUnexpectedFormat = 6;  // "unexpected audio format"
    static constexpr int kCouldNotBuild = 7;     // "could not build the converted audio"

    // Builds an unloaded converter: the FreeVC engine's, or the native one's. Runs on the playback's queue; throws
    // MLStageError (or a file error) when the engine's weights are missing or broken.
    using ConverterFactory = std::function<std::unique_ptr<VoiceConverter>(bool freeVC)>;
    // Opens a player on a file (openTakePlayer); throws with the reason.
    using PlayerFactory =
        std::function<std::unique_ptr<TakePlayer>(const std::filesystem::path&, std::function<void()> onFinish)>;

    // An empty factory takes the real one: the engines' own factories, and players on the sound server.
    explicit TakePlayback(ConverterFactory converters = {}, PlayerFactory players = {}, QObject* parent = nullptr);
    // Stops what plays. A conversion under way is abandoned, and nothing it made is played.
    ~TakePlayback() override;

    // Plays the file, marked as `mode`, after stopping whatever played. When the player cannot open it, `error`
    // says "Could not play this take: " and why, and nothing plays. An earlier `error` stays when playing succeeds.
    void play(const std::filesystem::path& url, Mode mode);
    // Converts the take with the engine (FreeVC when `freeVC`, else native) and the voice, then plays the result.
    // When the voice has no files here, the first of `fallbacks` that loads converts it instead, as Activate does,
    // and voiceFellBack says which. Returns at once: `preparing` until it plays; a failure ends in "Could not convert
    // this take: " and a sentence saying why (sentenceFor). Only the latest conversion may end in a playback, an
    // error or a fallback: stop() or any later play drops an earlier one.
    void playConverted(const std::filesystem::path& url, const QString& voice, bool freeVC,
                       const QStringList& fallbacks = {});
    // Stops and lets the player go, and abandons a conversion under way: its worker stops early, and neither its
    // result nor its failure ever shows (the user has moved on, and a take playing now would leak into the next
    // take's recording). `error` stays.
    void stop();

    const std::optional<Mode>& playing() const { return playing_; }
    bool preparing() const { return preparing_; }
    const std::optional<QString>& error() const { return error_; }
    // Whether a player is kept (it stays after its end, until the next play or stop).
    bool hasPlayer() const { return player_ != nullptr; }

    // ---- the conversion, on any thread ---------------------------------------------------------------------------

    // practice_converted.wav in the private temporary folder. Throws std::system_error when there is no such folder.
    static std::filesystem::path convertedURL();
    // Reads the take's first channel, brings it to 16 kHz (linearResample), feeds it through the converter (reset
    // first) in blocks of 1600 samples and then one second of silence, and writes everything that came out to
    // convertedURL() as 16 kHz mono float32. Throws ProductError (the codes above), the file's error, or, once `stop`
    // is asked, an error saying so.
    static std::filesystem::path convertTake(const std::filesystem::path& url, VoiceConverter& converter,
                                             std::stop_token stop = {});
    // Linear interpolation from rate `from` to rate `to`, with no filter: n·to/from samples (truncated), sample i taken
    // between x[⌊i·from/to⌋] and the next. The same list when the rates are equal or it is empty.
    static std::vector<float> linearResample(std::span<const float> samples, double from, double to);
    // What a user reads of a model stage's failure, after "Could not convert this take: ": a sentence, never the
    // error's case name.
    static QString sentenceFor(const MLStageError& error);

signals:
    void changed();
    // The converted take was made with `used` because `wanted` has no files here; on the main thread, before it plays.
    void voiceFellBack(const QString& wanted, const QString& used);

private:
    struct Worker;

    QVariant playingForScreens() const;
    QVariant errorForScreens() const;
    void setPlaying(const std::optional<Mode>& mode);
    void setPreparing(bool preparing);
    void setError(const std::optional<QString>& error);
    // A player's end: counts only for the player of that generation, the current one.
    void playerFinished(uint64_t generation);
    // Plays without abandoning anything: for the conversion's own result, whose claim is checked by its caller.
    void startPlayer(const std::filesystem::path& url, Mode mode);
    // Ends the claim of the conversion under way, if any.
    void abandonConversion();

    PlayerFactory players_;
    std::optional<Mode> playing_;
    bool preparing_ = false;
    std::optional<QString> error_;
    std::unique_ptr<TakePlayer> player_;
    // Moves on at every play and stop: an end reported by a player stopped or replaced since, already on its way to
    // the main thread, finds a newer number here and changes nothing.
    uint64_t generation_ = 0;
    // The conversion whose outcome may still show: its number and the stop asked of its worker when it is dropped.
    uint64_t conversion_ = 0;
    std::optional<std::stop_source> conversionStop_;
    // The queue and the cached converter, shared with the jobs on it, which may end after the playback has gone.
    std::shared_ptr<Worker> worker_;
};

}  // namespace vantorelle
