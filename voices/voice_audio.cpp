#include "voices/voice_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}
#include <soxr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "voices/dsp_sound_classifier.h"
#include "voices/speech_selection.h"

namespace vantorelle::VoiceAudio {
namespace {

constexpr double kOutputRate = kTargetRate;
constexpr size_t kOutputMargin = 64;  // frames added to each converted chunk's expected length
constexpr float kClipLevel = 0.99f;
constexpr double kClipNoteThreshold = 0.001;
constexpr double kSilentChannelFloor = 0.000001;
constexpr double kLiveChannelShare = 0.01;
constexpr double kDcThreshold = 0.005;
constexpr double kNarrowbandLimit = 16000;
constexpr size_t kShortestKeptSpeech = 840;
constexpr double kMostlySilenceThreshold = 0.25;
constexpr float kTargetLevel = 0.04f;
constexpr float kVeryQuietGain = 20;
constexpr float kSilenceFloor = 0.0000001f;
// The most of a recording that is decoded: twenty minutes, far more than a voice needs (the build card asks for
// about three) and 77 MB as 16 kHz floats. The rest is left out with a note. Without a bound, a 70 KB FLAC file of
// ten hours of silence took 2.4 GB, and a real day-long recording took the computer's memory.
constexpr int kMaxDecodedMinutes = 20;
constexpr size_t kMaxDecodedSamples = size_t{kMaxDecodedMinutes} * 60 * 16000;
// Room for the one frame that crosses the bound (a FLAC frame at the lowest rate comes to 16 s at 16 kHz), so the
// output never grows by doubling past the bound. Reserved pages that are never written take no memory.
constexpr size_t kLastFrameRoom = 32 * 16000;
// The rates a recording may have. A header is outside input: one claiming 1 Hz had a 2 KB file resampled 16,000-fold
// (11 s of work and 190 MB for "585 s" of audio), and a 120 KB one exhausted memory.
constexpr int kLowestRate = 4000;
constexpr int kHighestRate = 768000;

bool usableRate(int rate) {
    return rate >= kLowestRate && rate <= kHighestRate;
}

// ---- FFmpeg and soxr handles: one owner each ----

struct FormatClose {
    void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
struct CodecFree {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct FrameFree {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
struct SoxrDelete {
    void operator()(soxr_t p) const noexcept { soxr_delete(p); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

void quietLibraryLog() {
    // FFmpeg writes warnings about every odd packet to stderr; our failures reach the user as DecodeError.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

FormatPtr openMedia(const std::filesystem::path& url) {
    quietLibraryLog();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) return nullptr;  // frees raw on failure
    FormatPtr format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
    return format;
}

std::string formatFixed(double value, int decimals) {
    // to_chars never looks at the locale: "0.5" stays "0.5" for a user whose decimal mark is a comma.
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    return std::string(buf.data(), r.ptr);
}

// Length of the audio stream as its header states it, in frames at `rate`; nullopt when the header does not say.
std::optional<int64_t> statedFrames(const AVFormatContext& format, const AVStream& stream, int rate) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return av_rescale_q(stream.duration, stream.time_base, AVRational{1, rate});
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        return av_rescale_q(format.duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
    return std::nullopt;
}

// Decodes the chosen stream frame by frame, keeping per-channel figures at the file's own rate, and converts the
// mono mix to 16 kHz with one resampler whose filter state runs on across frames.
class Decoder {
public:
    // Shaped by the first decoded frame: its channels and rate are what the file really holds, which a header may
    // state otherwise (AAC with spectral band replication decodes at twice the rate its header gives).
    Decoder(std::string name, int channels, int rate, std::vector<float>& output)
        : name_(std::move(name)),
          channels_(channels),
          rate_(rate),
          output_(output),
          sumSquares_(static_cast<size_t>(channels), 0.0) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);  // the library's highest quality
        resampler_.reset(soxr_create(rate, kOutputRate, 1, &error, &io, &quality, nullptr));
        if (error || !resampler_) throw DecodeError::unreadable(name_);
    }

    // Takes one decoded frame; false when decoding should stop here (the frame no longer fits the stream's shape, or
    // the output holds as much as is ever decoded).
    bool take(const AVFrame& frame) {
        const int n = frame.nb_samples;
        if (n <= 0) return true;
        if (output_.size() >= kMaxDecodedSamples) {
            capped_ = true;
            return false;
        }
        if (frame.ch_layout.nb_channels != channels_ || frame.sample_rate != static_cast<int>(rate_)) return false;
        if (!planarFloat(frame)) return false;

        mono_.assign(static_cast<size_t>(n), 0.0f);
        for (int c = 0; c < channels_; ++c) {
            const float* x = planes_[static_cast<size_t>(c)].data();
            double& sum = sumSquares_[static_cast<size_t>(c)];
            for (int k = 0; k < n; ++k) {
                // A float file may hold NaN or infinity: one such sample made every sample of the result NaN ("removed
                // a DC offset of inf"), which a voice would then be built from. It counts as silence.
                const float v = std::isfinite(x[k]) ? x[k] : 0.0f;
                if (std::fabs(v) > kClipLevel) ++clipped_;
                sum += static_cast<double>(v) * static_cast<double>(v);
                mono_[static_cast<size_t>(k)] += v;
            }
        }
        const float count = static_cast<float>(channels_);
        for (float& v : mono_) v /= count;
        framesRead_ += n;
        resample(mono_.data(), mono_.size());
        return true;
    }

    // Collects what the resampler still holds: the last few milliseconds of the recording.
    void finish() {
        resample(nullptr, 0);
        if (output_.size() > kMaxDecodedSamples) {
            output_.resize(kMaxDecodedSamples);
            capped_ = true;
        }
    }

    int channels() const { return channels_; }
    double rate() const { return rate_; }
    int64_t framesRead() const { return framesRead_; }
    int64_t clipped() const { return clipped_; }
    const std::vector<double>& sumSquares() const { return sumSquares_; }
    // Decoding stopped at the bound, with more of the recording left.
    bool capped() const { return capped_; }

private:
    bool planarFloat(const AVFrame& frame) {
        planes_.resize(static_cast<size_t>(channels_));
        for (auto& p : planes_) p.resize(static_cast<size_t>(frame.nb_samples));
        if (frame.format == AV_SAMPLE_FMT_FLTP) {
            for (int c = 0; c < channels_; ++c) {
                const auto* src = reinterpret_cast<const float*>(frame.extended_data[c]);
                std::copy(src, src + frame.nb_samples, planes_[static_cast<size_t>(c)].begin());
            }
            return true;
        }
        // Every other sample format goes through swresample at the same rate: only the format changes.
        if (!swr_ || swrFormat_ != frame.format) {
            // swresample takes the layouts through non-const pointers, so it gets a copy of the frame's.
            AVChannelLayout layout{};
            if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) return false;
            SwrContext* raw = nullptr;
            const int made =
                swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate, &layout,
                                    static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
            av_channel_layout_uninit(&layout);
            SwrPtr swr(raw);
            if (made < 0) return false;
            if (swr_init(swr.get()) < 0) return false;
            swr_ = std::move(swr);
            swrFormat_ = frame.format;
        }
        std::vector<uint8_t*> out(static_cast<size_t>(channels_));
        for (int c = 0; c < channels_; ++c)
            out[static_cast<size_t>(c)] = reinterpret_cast<uint8_t*>(planes_[static_cast<size_t>(c)].data());
        const int got = swr_convert(swr_.get(), out.data(), frame.nb_samples,
                                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
        if (got != frame.nb_samples) return false;
        return true;
    }

    void resample(const float* in, size_t n) {
        // Room for the expected output plus a margin; a flush may hand out more, so it loops until drained.
        const size_t room = static_cast<size_t>(static_cast<double>(n) * kOutputRate / rate_) + kOutputMargin;
        size_t offset = 0;
        for (;;) {
            const size_t start = output_.size();
            output_.resize(start + room);
            size_t used = 0, made = 0;
            const soxr_error_t error = soxr_process(resampler_.get(), in ? in + offset : nullptr, in ? n - offset : 0,
                                                    &used, output_.data() + start, room, &made);
            output_.resize(start + made);
            if (error) throw DecodeError::unreadable(name_ + " (" + error + ")");
            offset += used;
            if (in ? offset >= n : made == 0) break;
            if (in && used == 0 && made == 0) break;
        }
    }

    std::string name_;
    int channels_;
    double rate_;
    SoxrPtr resampler_;
    std::vector<float>& output_;
    std::vector<double> sumSquares_;
    int64_t clipped_ = 0;
    int64_t framesRead_ = 0;
    bool capped_ = false;
    std::vector<std::vector<float>> planes_;
    std::vector<float> mono_;
    SwrPtr swr_;
    int swrFormat_ = -1;
};

struct Decoded {
    std::vector<float> samples;  // mono at 16 kHz
    int channels = 0;
    double rate = 0;
    int64_t framesRead = 0;
    int64_t clipped = 0;
    std::vector<double> sumSquares;
    bool capped = false;
};

Decoded decode(const std::filesystem::path& url, const std::string& name) {
    FormatPtr format = openMedia(url);
    if (!format) throw DecodeError::unreadable(name);

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) throw DecodeError::noAudioTrack(name);
    if (index < 0 || !codec) throw DecodeError::unreadable(name);
    const AVStream& stream = *format->streams[index];
    const int channels = stream.codecpar->ch_layout.nb_channels;
    const int rate = stream.codecpar->sample_rate;
    if (channels <= 0 || rate <= 0) throw DecodeError::noAudioTrack(name);
    if (!usableRate(rate)) throw DecodeError::unreadable(name);
    // A length the header states as zero means no frames; a length it does not state is found by reading to the end.
    const std::optional<int64_t> length = statedFrames(*format, stream, rate);
    if (length && *length <= 0) throw DecodeError::noAudioTrack(name);

    CodecPtr codecContext(avcodec_alloc_context3(codec));
    if (!codecContext || avcodec_parameters_to_context(codecContext.get(), stream.codecpar) < 0 ||
        avcodec_open2(codecContext.get(), codec, nullptr) < 0)
        throw DecodeError::unreadable(name);

    // A header may claim any length, or none: the reservation never passes the bound.
    Decoded d;
    const double bound = static_cast<double>(kMaxDecodedSamples + kLastFrameRoom);
    const double expected = length ? 16000.0 * static_cast<double>(*length) / rate + 16000.0 : bound;
    d.samples.reserve(static_cast<size_t>(std::min(expected, bound)));

    std::optional<Decoder> decoder;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw DecodeError::unreadable(name);

    // A failure after some frames were decoded ends the recording there; one before the first frame makes it
    // unreadable.
    bool stop = false;
    const auto failed = [&] {
        if (!decoder || decoder->framesRead() == 0) throw DecodeError::unreadable(name);
        stop = true;
    };
    const auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(codecContext.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) return failed();
            if (!decoder && frame->nb_samples > 0) {
                if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0) {
                    stop = true;
                    return;
                }
                if (!usableRate(frame->sample_rate)) throw DecodeError::unreadable(name);
                decoder.emplace(name, frame->ch_layout.nb_channels, frame->sample_rate, d.samples);
            }
            const bool taken = !decoder || decoder->take(*frame);
            av_frame_unref(frame.get());
            if (!taken) {
                stop = true;
                return;
            }
        }
    };
    while (!stop) {
        const int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            failed();
            break;
        }
        if (packet->stream_index == index) {
            const int sent = avcodec_send_packet(codecContext.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                av_packet_unref(packet.get());
                failed();
                break;
            }
            drain();
        }
        av_packet_unref(packet.get());
    }
    if (!stop && avcodec_send_packet(codecContext.get(), nullptr) >= 0) drain();
    if (!decoder) return d;  // nothing decoded
    decoder->finish();
    d.channels = decoder->channels();
    d.rate = decoder->rate();
    d.framesRead = decoder->framesRead();
    d.clipped = decoder->clipped();
    d.sumSquares = decoder->sumSquares();
    d.capped = decoder->capped();
    return d;
}

Result loadWith(const std::filesystem::path& url, SoundClassifier& classifier) {
    const std::string name = url.filename().string();
    Decoded d = decode(url, name);
    if (d.samples.empty() || d.framesRead == 0) throw DecodeError::noAudioTrack(name);
    std::vector<float>& out = d.samples;
    std::vector<Note> notes;
    if (d.capped) notes.push_back(Note::restLeftOut(kMaxDecodedMinutes));

    // Channels: a silent channel would halve the mix, so the mean of all channels becomes the mean of the live ones.
    double loudest = 0;
    std::vector<double> channelRms(static_cast<size_t>(d.channels));
    for (size_t c = 0; c < channelRms.size(); ++c) {
        channelRms[c] = std::sqrt(d.sumSquares[c] / static_cast<double>(d.framesRead));
        loudest = std::max(loudest, channelRms[c]);
    }
    if (loudest > kSilentChannelFloor) {
        const auto live = std::count_if(channelRms.begin(), channelRms.end(),
                                        [&](double r) { return r > kLiveChannelShare * loudest; });
        if (live > 0 && live < d.channels) {
            const float scale = static_cast<float>(d.channels) / static_cast<float>(live);
            for (float& v : out) v *= scale;
            if (live == 1) notes.push_back(Note::usedOneChannel(d.channels));
        }
    }

    double sum = 0;
    for (float v : out) sum += v;
    const double mean = sum / static_cast<double>(out.size());
    if (std::fabs(mean) > kDcThreshold) {
        const float offset = static_cast<float>(mean);
        for (float& v : out) v -= offset;
        notes.push_back(Note::dcRemoved(offset));
    }

    if (d.rate < kNarrowbandLimit) notes.push_back(Note::narrowband(d.rate));

    const double clippedFraction =
        static_cast<double>(d.clipped) / (static_cast<double>(d.framesRead) * static_cast<double>(d.channels));
    if (clippedFraction > kClipNoteThreshold) notes.push_back(Note::clipped(clippedFraction));

    SpeechSelection selection = selectSpeech(out, classifier);
    if (selection.droppedSeconds) notes.push_back(Note::nonSpeechRemoved(*selection.droppedSeconds, selection.kinds));

    std::vector<float> kept = std::move(selection.samples);
    if (kept.size() >= kShortestKeptSpeech) {
        if (selection.activeFraction < kMostlySilenceThreshold)
            notes.push_back(Note::mostlySilence(selection.activeFraction));
    } else {
        kept = std::move(out);
        notes.push_back(Note::speechNotFound());
    }

    const float level = rms(kept);
    if (level <= kSilenceFloor) throw DecodeError::silent(name);
    const float gain = kTargetLevel / level;
    for (float& v : kept) v *= gain;
    if (gain > kVeryQuietGain) notes.push_back(Note::veryQuiet(gain));

    Result result;
    result.seconds = static_cast<double>(kept.size()) / 16000.0;
    result.samples = std::move(kept);
    result.notes = std::move(notes);
    return result;
}

}  // namespace

// ---- Note ----

Note Note::usedOneChannel(int64_t channels) {
    Note n(Case::usedOneChannel);
    n.count_ = channels;
    return n;
}
Note Note::dcRemoved(float offset) {
    Note n(Case::dcRemoved);
    n.single_ = offset;
    return n;
}
Note Note::veryQuiet(float gain) {
    Note n(Case::veryQuiet);
    n.single_ = gain;
    return n;
}
Note Note::clipped(double fraction) {
    Note n(Case::clipped);
    n.value_ = fraction;
    return n;
}
Note Note::narrowband(double sampleRate) {
    Note n(Case::narrowband);
    n.value_ = sampleRate;
    return n;
}
Note Note::mostlySilence(double activeFraction) {
    Note n(Case::mostlySilence);
    n.value_ = activeFraction;
    return n;
}
Note Note::nonSpeechRemoved(double seconds, std::vector<std::string> kinds) {
    Note n(Case::nonSpeechRemoved);
    n.value_ = seconds;
    n.kinds_ = std::move(kinds);
    return n;
}
Note Note::speechNotFound() {
    return Note(Case::speechNotFound);
}
Note Note::restLeftOut(int64_t minutesUsed) {
    Note n(Case::restLeftOut);
    n.count_ = minutesUsed;
    return n;
}

std::string Note::text() const {
    switch (case_) {
        case Case::usedOneChannel:
            return "only 1 of " + std::to_string(count_) + " channels carried sound \u2014 used that one";
        case Case::dcRemoved:
            return "removed a DC offset of " + formatFixed(single_, 3);
        case Case::veryQuiet:
            return "very quiet \u2014 lifted " + formatFixed(single_, 0) + "\u00d7, so any hiss came up too";
        case Case::clipped:
            return formatFixed(value_ * 100, 1) + "% of it is clipped";
        case Case::narrowband: {
            const auto rate = static_cast<int64_t>(value_);
            const auto half = static_cast<int64_t>(value_ / 2);
            return "recorded at " + std::to_string(rate) + " Hz, so it has no detail above " + std::to_string(half) +
                   " Hz";
        }
        case Case::mostlySilence:
            return "only " + formatFixed(value_ * 100, 0) + "% of it is speech \u2014 the gaps were left out";
        case Case::nonSpeechRemoved: {
            std::string what;
            for (const auto& k : kinds_) what += (what.empty() ? "" : " and ") + k;
            if (what.empty()) what = "sound that wasn't speech";
            return "left out " + formatFixed(value_, 0) + " s of " + what + " \u2014 only the speech was used";
        }
        case Case::speechNotFound:
            return "the speech never rose above the background, so all of it was used";
        case Case::restLeftOut:
            return "only its first " + std::to_string(count_) + " minutes were used \u2014 the rest was left out";
    }
    return {};
}

// ---- DecodeError ----

DecodeError::DecodeError(Case c, std::string name) : case_(c), name_(std::move(name)) {
    switch (case_) {
        case Case::unreadable:
            rendered_ = name_ + " isn't an audio file this app can read.";
            break;
        case Case::noAudioTrack:
            rendered_ = name_ + " has no sound in it.";
            break;
        case Case::silent:
            rendered_ = name_ + " is silent.";
            break;
    }
}

// ---- operations ----

Result load(const std::filesystem::path& url) {
    DspSoundClassifier classifier;
    return load(url, classifier);
}

Result load(const std::filesystem::path& url, SoundClassifier& classifier) {
    try {
        return loadWith(url, classifier);
    } catch (const DecodeError&) {
        throw;
    } catch (const std::exception&) {
        // Memory exhausted by a long recording, or a library failure: the recording cannot be used, and the builder
        // goes on with the next one.
        throw DecodeError::unreadable(url.filename().string());
    }
}

double duration(const std::filesystem::path& url) {
    try {
        FormatPtr format = openMedia(url);
        if (!format) return 0;
        const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0) return 0;
        const AVStream& stream = *format->streams[index];
        double seconds = 0;
        if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
            seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
        else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
        return std::isfinite(seconds) ? seconds : 0;
    } catch (...) {
        return 0;  // only a weight for a progress bar: never worth failing over
    }
}

float rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * static_cast<double>(v);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace vantorelle::VoiceAudio
