#include "practice/take_playback.h"

#include <QPointer>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "engine/free_vc_stream_converter.h"
#include "engine/ml_stage_error.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/voice_fallback.h"
#include "platform/base/domain_error.h"
#include "platform/base/main_queue.h"
#include "platform/base/product_error.h"
#include "platform/base/serial_queue.h"
#include "platform/base/temporary_folder.h"
#include "platform/base/wav_file.h"

namespace vantorelle {

namespace {

constexpr size_t kBlock = 1600;   // a tenth of a second, the live road's microphone buffer
constexpr size_t kFlush = 16000;  // a second of silence pushes the converter's buffered input out
constexpr uint64_t kMaxFrames = std::numeric_limits<uint32_t>::max();

ProductError couldNotRead() {
    return ProductError(TakePlayback::kCouldNotRead, QStringLiteral("could not read the recording"));
}
ProductError couldNotBuild() {
    return ProductError(TakePlayback::kCouldNotBuild, QStringLiteral("could not build the converted audio"));
}

// The take's first channel at 16 kHz. A take too long for any buffer to hold is code 5.
std::vector<float> readTake(const std::filesystem::path& url) {
    try {
        const WavAudio take = readWav(url);
        const auto channels = static_cast<size_t>(take.channels);
        const size_t frames = take.samples.size() / channels;
        if (frames > kMaxFrames) throw couldNotRead();
        std::vector<float> x(frames);
        for (size_t f = 0; f < frames; ++f) x[f] = take.samples[f * channels];
        if (take.sampleRate == kEngineSampleRate) return x;
        return TakePlayback::linearResample(x, static_cast<double>(take.sampleRate), kEngineSampleRate);
    } catch (const std::bad_alloc&) {
        throw couldNotRead();
    }
}

// What the user reads after "Could not convert this take: ".
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MLStageError& e) {
        return TakePlayback::sentenceFor(e);
    } catch (const ProductError& e) {
        return e.localizedDescription();
    } catch (const DomainError& e) {
        return QString::fromStdString(e.localizedDescription());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("an unknown error");
    }
}

std::unique_ptr<VoiceConverter> buildEngine(bool freeVC) {
    if (freeVC) return makeFreeVCConverter();
    return makeNativeConverter();
}

}  // namespace

// Lives on past the playback while a job on its queue runs: the job holds it, and lets it go on the queue's own
// thread, which then ends by itself.
struct TakePlayback::Worker {
    explicit Worker(ConverterFactory factory) : build(std::move(factory)) {}

    // On the queue: the cached converter when the key matches, else a new one built and loaded, falling back as
    // Activate does; `used` is the voice it speaks as. A failure leaves the cache empty.
    VoiceConverter& offlineConverter(const QString& voice, const QStringList& fallbacks, bool freeVC, QString& used) {
        const auto keyOf = [freeVC](const QString& v) {
            return QString::fromLatin1(freeVC ? "freevc" : "native") + u'/' + v;
        };
        used = voice;
        if (offline && offlineKey == keyOf(voice)) return *offline;
        offline.reset();
        offlineKey.reset();
        std::unique_ptr<VoiceConverter> converter = build(freeVC);
        std::vector<std::string> others;
        for (const QString& other : fallbacks) others.push_back(other.toStdString());
        used = QString::fromStdString(loadVoiceOrFallBack(*converter, voice.toStdString(), others));
        offline = std::move(converter);
        // Kept under the voice it speaks as: the setting follows the fallback, so the next take asks for that one.
        offlineKey = keyOf(used);
        return *offline;
    }

    ConverterFactory build;
    std::unique_ptr<VoiceConverter> offline;  // touched only on the queue
    std::optional<QString> offlineKey;
    SerialQueue queue{"take-conversion"};  // last: its thread uses the members above
};

TakePlayback::TakePlayback(ConverterFactory converters, PlayerFactory players, QObject* parent)
    : QObject(parent),
      players_(players ? std::move(players) : &openTakePlayer),
      worker_(std::make_shared<Worker>(converters ? std::move(converters) : &buildEngine)) {}

TakePlayback::~TakePlayback() {
    if (conversionStop_) conversionStop_->request_stop();
    if (player_) player_->stop();
}

void TakePlayback::play(const std::filesystem::path& url, Mode mode) {
    stop();
    startPlayer(url, mode);
}

void TakePlayback::startPlayer(const std::filesystem::path& url, Mode mode) {
    ++generation_;
    if (player_) {
        player_->stop();
        player_.reset();
    }
    setPlaying(std::nullopt);
    const uint64_t generation = generation_;
    std::unique_ptr<TakePlayer> player;
    try {
        // The end may be reported on the sound server's thread: it reaches this object on the main thread, and only
        // while it still exists.
        player = players_(url, [weak = QPointer<TakePlayback>(this), generation] {
            runOnMain(weak, [generation](TakePlayback* self) { self->playerFinished(generation); });
        });
    } catch (const std::exception& e) {
        setError(QStringLiteral("Could not play this take: ") + QString::fromStdString(e.what()));
        return;
    }
    player->play();
    player_ = std::move(player);
    setPlaying(mode);
}

void TakePlayback::playConverted(const std::filesystem::path& url, const QString& voice, bool freeVC,
                                 const QStringList& fallbacks) {
    stop();
    setPreparing(true);
    setError(std::nullopt);
    const uint64_t conversion = ++conversion_;
    conversionStop_.emplace();
    worker_->queue.async([worker = worker_, url, voice, fallbacks, freeVC, conversion,
                          stop = conversionStop_->get_token(), weak = QPointer<TakePlayback>(this)] {
        if (stop.stop_requested()) return;
        std::filesystem::path converted;
        std::optional<QString> failure;
        QString used = voice;
        try {
            VoiceConverter& converter = worker->offlineConverter(voice, fallbacks, freeVC, used);
            if (stop.stop_requested()) return;  // building and loading cannot be cut short; converting can
            converted = convertTake(url, converter, stop);
        } catch (...) {
            if (stop.stop_requested()) return;  // abandoned: its failure is nobody's business now
            failure = describe(std::current_exception());
        }
        runOnMain(weak, [converted, failure, conversion, voice, used](TakePlayback* self) {
            // Dropped meanwhile: the user went on to another take, another playback or away.
            if (conversion != self->conversion_ || !self->conversionStop_) return;
            self->conversionStop_.reset();
            self->setPreparing(false);
            if (used != voice) emit self->voiceFellBack(voice, used);
            if (failure) {
                self->setError(QStringLiteral("Could not convert this take: ") + *failure);
                return;
            }
            self->startPlayer(converted, Mode::converted);
        });
    });
}

void TakePlayback::stop() {
    abandonConversion();
    ++generation_;
    if (player_) {
        player_->stop();
        player_.reset();
    }
    setPlaying(std::nullopt);
}

void TakePlayback::abandonConversion() {
    if (!conversionStop_) return;
    conversionStop_->request_stop();
    conversionStop_.reset();
    setPreparing(false);
}

void TakePlayback::playerFinished(uint64_t generation) {
    if (generation != generation_) return;
    setPlaying(std::nullopt);
}

std::filesystem::path TakePlayback::convertedURL() {
    return privateTemporaryFolder() / "practice_converted.wav";
}

std::filesystem::path TakePlayback::convertTake(const std::filesystem::path& url, VoiceConverter& converter,
                                                std::stop_token stop) {
    const std::vector<float> x = readTake(url);
    converter.reset();  // nothing of an earlier take may remain
    std::vector<float> y;
    try {
        for (size_t at = 0; at < x.size(); at += kBlock) {
            if (stop.stop_requested()) throw std::runtime_error("the conversion was abandoned");
            const std::vector<float> out =
                converter.process(std::span<const float>(x).subspan(at, std::min(kBlock, x.size() - at)));
            y.insert(y.end(), out.begin(), out.end());
        }
        const std::vector<float> silence(kFlush, 0.0f);
        const std::vector<float> out = converter.process(silence);
        y.insert(y.end(), out.begin(), out.end());
    } catch (const std::bad_alloc&) {
        throw couldNotBuild();
    }
    if (y.size() > kMaxFrames) throw couldNotBuild();
    if (stop.stop_requested()) throw std::runtime_error("the conversion was abandoned");

    const std::filesystem::path destination = convertedURL();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    writeWavFloat(destination, y, kEngineSampleRate);
    return destination;
}

std::vector<float> TakePlayback::linearResample(std::span<const float> samples, double from, double to) {
    const size_t n = samples.size();
    if (from == to || n == 0) return {samples.begin(), samples.end()};
    // No rate of a real file is zero, negative or not a number; such rates give nothing rather than a huge list.
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) return {};
    const double ratio = to / from;
    const double count = std::trunc(static_cast<double>(n) * ratio);
    if (count < 1) return {};
    const auto m = static_cast<size_t>(count);
    std::vector<float> out(m);
    for (size_t i = 0; i < m; ++i) {
        const double p = static_cast<double>(i) / ratio;
        const size_t lo = std::min(static_cast<size_t>(p), n - 1);
        const size_t hi = std::min(lo + 1, n - 1);
        const auto t = static_cast<float>(p - static_cast<double>(lo));
        out[i] = samples[hi] * t + (1 - t) * samples[lo];
    }
    return out;
}

QString TakePlayback::sentenceFor(const MLStageError& error) {
    // Short enough that the error line under the playback buttons keeps to two lines in the narrowest window.
    const QString text = QString::fromStdString(error.text());
    const auto quoted = [](const QString& name) { return QStringLiteral("\u201c") + name + QStringLiteral("\u201d"); };
    const QString poolPrefix = QStringLiteral("pool for voice ");
    const QString embeddingPrefix = QStringLiteral("FreeVC speaker embedding for voice ");
    switch (error.kind()) {
        case MLStageError::Case::artifactMissing:
            if (text.startsWith(poolPrefix))
                return QStringLiteral("the voice ") + quoted(text.mid(poolPrefix.size())) +
                       QStringLiteral(" is not on this computer, and no other voice loads.");
            if (text.startsWith(embeddingPrefix)) {
                // "V — rebuild the voice to use it with FreeVC": the voice, then the engine's advice.
                const QString rest = text.mid(embeddingPrefix.size());
                const qsizetype dash = rest.indexOf(QStringLiteral(" \u2014 "));
                return quoted(dash < 0 ? rest : rest.left(dash)) +
                       QStringLiteral(" needs rebuilding to work with the FreeVC engine.");
            }
            return QStringLiteral("the model file ") + quoted(text) + QStringLiteral(" is missing.");
        case MLStageError::Case::badArtifact:
            return QStringLiteral("a model or voice file is damaged (") + text + QStringLiteral(").");
        case MLStageError::Case::metalUnavailable:
            return QStringLiteral("the voice engine cannot run on this computer.");
    }
    return QStringLiteral("the voice engine could not be loaded.");
}

void TakePlayback::setPlaying(const std::optional<Mode>& mode) {
    if (playing_ == mode) return;
    playing_ = mode;
    emit changed();
}

void TakePlayback::setPreparing(bool preparing) {
    if (preparing_ == preparing) return;
    preparing_ = preparing;
    emit changed();
}

void TakePlayback::setError(const std::optional<QString>& error) {
    if (error_ == error) return;
    error_ = error;
    emit changed();
}

QVariant TakePlayback::playingForScreens() const {
    return playing_ ? QVariant::fromValue(*playing_) : QVariant();
}

QVariant TakePlayback::errorForScreens() const {
    return error_ ? QVariant(*error_) : QVariant();
}

}  // namespace vantorelle
