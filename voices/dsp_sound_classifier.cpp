#include "voices/dsp_sound_classifier.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace vantorelle {
namespace {

constexpr double kRate = 16000;
constexpr size_t kWindow = 16000;    // 1 s
constexpr size_t kWindowHop = 4000;  // a window starts every 0.25 s
constexpr size_t kFrame = 512;       // 32 ms analysis frame
constexpr size_t kFrameHop = 160;    // 10 ms: 100 frames per second
constexpr size_t kFft = 1024;        // twice the frame, so the autocorrelation does not wrap around
constexpr size_t kMinLag = 32;       // 500 Hz
constexpr size_t kMaxLag = 320;      // 50 Hz
constexpr size_t kFlatLow = 10;      // about 150 Hz
constexpr size_t kFlatHigh = 384;    // 6 kHz
constexpr double kSilenceDb = -80;   // a window whose loudest frame is below this holds nothing to classify
constexpr double kLoudRangeDb = 30;  // frames within this of the window's loudest count as loud
constexpr double kEnvelopeRangeDb = 40;
constexpr double kVoicedPeriodicity = 0.55;
constexpr double kVoicedFlatness = 0.25;
constexpr double kSteadyPitchOctaves = 0.01;  // about 12 cents between frames 10 ms apart
constexpr double kGlidingPitchOctaves = 0.1;  // more than a semitone in 10 ms is a jump, not a glide

struct Frame {
    double db = -120;
    double periodicity = 0;
    double f0 = 0;
    double flatness = 0;
};

// In-place radix-2 transform; `inverse` gives the unscaled inverse.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

class FrameAnalyzer {
public:
    FrameAnalyzer() : hann_(kFrame), windowCorrelation_(kMaxLag + 2) {
        for (size_t i = 0; i < kFrame; ++i)
            hann_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFrame);
        // The window's own autocorrelation, to undo the taper's fall-off in the frame's autocorrelation.
        for (size_t lag = 0; lag < windowCorrelation_.size(); ++lag) {
            double sum = 0;
            for (size_t i = 0; i + lag < kFrame; ++i) sum += hann_[i] * hann_[i + lag];
            windowCorrelation_[lag] = sum;
        }
        buffer_.resize(kFft);
    }

    Frame analyze(const float* x) {
        Frame f;
        double energy = 0;
        for (size_t i = 0; i < kFrame; ++i) {
            const double v = x[i] * hann_[i];
            energy += v * v;
            buffer_[i] = v;
        }
        std::fill(buffer_.begin() + kFrame, buffer_.end(), 0.0);
        energy /= windowCorrelation_[0];
        f.db = 10 * std::log10(energy + 1e-12);
        if (energy < 1e-11) return f;

        fft(buffer_, false);
        double logSum = 0, sum = 0;
        for (size_t k = kFlatLow; k < kFlatHigh; ++k) {
            const double p = std::norm(buffer_[k]) + 1e-20;
            logSum += std::log(p);
            sum += p;
        }
        const double bins = static_cast<double>(kFlatHigh - kFlatLow);
        f.flatness = std::exp(logSum / bins) / (sum / bins);

        for (auto& b : buffer_) b = std::norm(b);
        fft(buffer_, true);
        const double r0 = buffer_[0].real();
        if (r0 <= 0) return f;
        std::array<double, kMaxLag + 2> r{};
        for (size_t lag = kMinLag - 1; lag <= kMaxLag + 1; ++lag)
            r[lag] = (buffer_[lag].real() / r0) / (windowCorrelation_[lag] / windowCorrelation_[0]);
        // Only a true peak counts: low-pitched noise has a high but falling correlation at short lags.
        size_t best = 0;
        for (size_t lag = kMinLag; lag <= kMaxLag; ++lag)
            if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1] && (best == 0 || r[lag] > r[best])) best = lag;
        if (best == 0) return f;
        // Every multiple of the period peaks too: take the shortest lag that is nearly as strong as the best.
        for (size_t lag = kMinLag; lag < best; ++lag) {
            if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] >= 0.9 * r[best]) {
                best = lag;
                break;
            }
        }
        const double a = r[best - 1], b = r[best], c = r[best + 1];
        const double denom = a - 2 * b + c;
        const double shift = denom < 0 ? 0.5 * (a - c) / denom : 0;
        f.periodicity = std::clamp(b, 0.0, 1.0);
        f.f0 = kRate / (static_cast<double>(best) + shift);
        return f;
    }

private:
    std::vector<double> hann_;
    std::vector<double> windowCorrelation_;
    std::vector<std::complex<double>> buffer_;
};

double ramp(double v, double lo, double hi) {
    return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

DspSoundClassifier::Measures windowMeasures(std::span<const Frame> frames) {
    DspSoundClassifier::Measures m;
    if (frames.empty()) return m;
    double top = -200;
    for (const auto& f : frames) top = std::max(top, f.db);
    m.loudness = top;
    if (top < kSilenceDb) return m;

    size_t loud = 0, voiced = 0, pairs = 0, steady = 0, gliding = 0, changes = 0;
    double flatness = 0;
    std::vector<bool> voicing;
    const Frame* previous = nullptr;
    std::vector<double> envelope;
    envelope.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        envelope.push_back(std::max(f.db, top - kEnvelopeRangeDb));
        const bool isLoud = f.db > top - kLoudRangeDb;
        // A voiced frame is periodic and harmonic; low-pitched noise can be the one without the other.
        const bool isVoiced = isLoud && f.periodicity > kVoicedPeriodicity && f.flatness < kVoicedFlatness;
        if (isLoud) {
            ++loud;
            flatness += f.flatness;
            if (isVoiced) ++voiced;
        }
        if (isVoiced && previous) {
            ++pairs;
            const double step = std::fabs(std::log2(f.f0 / previous->f0));
            if (step < kSteadyPitchOctaves) ++steady;
            if (step >= kSteadyPitchOctaves && step < kGlidingPitchOctaves) ++gliding;
        }
        previous = isVoiced ? &f : nullptr;
        voicing.push_back(isVoiced);
    }
    // Syllables switch voicing on and off a few times a second; a pitch tracker that wavers on a chord flips it every
    // few frames. A majority over five frames (50 ms) keeps the first and removes the second.
    bool wasVoiced = false;
    for (size_t i = 0; i < voicing.size(); ++i) {
        const size_t from = i >= 2 ? i - 2 : 0, to = std::min(voicing.size(), i + 3);
        const auto votes = std::count(voicing.begin() + static_cast<std::ptrdiff_t>(from),
                                      voicing.begin() + static_cast<std::ptrdiff_t>(to), true);
        const bool isVoiced = 2 * votes > static_cast<std::ptrdiff_t>(to - from);
        if (i > 0 && isVoiced != wasVoiced) ++changes;
        wasVoiced = isVoiced;
    }
    m.voiced = static_cast<double>(voiced) / static_cast<double>(loud);
    m.flatness = flatness / static_cast<double>(loud);
    m.steadyPitch = pairs ? static_cast<double>(steady) / static_cast<double>(pairs) : 0;
    m.glidingPitch = pairs ? static_cast<double>(gliding) / static_cast<double>(pairs) : 0;
    const double frameRate = kRate / static_cast<double>(kFrameHop);
    const double seconds = static_cast<double>(frames.size()) / frameRate;
    m.voicingChanges = static_cast<double>(changes) / seconds;

    double mean = 0;
    for (double e : envelope) mean += e;
    mean /= static_cast<double>(envelope.size());
    double spread = 0;
    for (double& e : envelope) {
        e -= mean;
        spread += e * e;
    }
    m.depth = std::sqrt(spread / static_cast<double>(envelope.size()));

    // Modulation spectrum of the envelope, one bin per hertz over the 1 s window (100 frames per second).
    double syllabic = 0, all = 0;
    for (int hz = 1; hz <= 25; ++hz) {
        std::complex<double> acc;
        for (size_t i = 0; i < envelope.size(); ++i) {
            const double phase = -2 * std::numbers::pi * hz * static_cast<double>(i) / frameRate;
            acc += envelope[i] * std::complex<double>(std::cos(phase), std::sin(phase));
        }
        const double power = std::norm(acc) / seconds;
        all += power;
        if (hz >= 2 && hz <= 8) syllabic += power;
    }
    m.syllabic = all > 0 ? syllabic / all : 0;
    return m;
}

std::vector<Classification> label(const DspSoundClassifier::Measures& m) {
    if (m.loudness < kSilenceDb) return {{"silence", 1.0}, {"speech", 0.0}};
    // Each measure gives the evidence for speech from 0 to 1, and speech needs all of them. The pitch weighs most:
    // a voice glides from one frame to the next, where an instrument holds its note or jumps to the next one.
    const double envelopeMoves = ramp(m.depth, 2, 6) * ramp(m.syllabic, 0.15, 0.4);
    // Voicing that comes and goes helps, but a run of vowels and nasals can stay voiced for a whole second.
    const double voicing = ramp(m.voiced, 0.1, 0.35) * (0.6 + 0.4 * ramp(m.voicingChanges, 1, 4));
    const double pitchGlides = ramp(m.glidingPitch, 0.1, 0.2);
    const double speech = std::cbrt(envelopeMoves * voicing) * std::sqrt(pitchGlides);

    // Notes hold their pitch; chords may not show one pitch, but their spectrum is all peaks.
    const double tonal =
        ramp(m.voiced, 0.4, 0.8) * std::max(ramp(m.steadyPitch, 0.5, 0.85), 1 - ramp(m.flatness, 0.01, 0.04));
    const double music = std::max(0.0, tonal * (1 - speech));
    const double noise = ramp(m.flatness, 0.2, 0.4) * (1 - speech);
    // What none of the three describes well; it keeps a weak guess from becoming the window's top label.
    const double other = 1 - std::max({speech, music, noise});

    std::vector<Classification> out = {{"speech", speech}, {"music", music}, {"noise", noise}, {"other", other}};
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
    return out;
}

// Analyses every 10 ms frame once and measures each window over its share of them.
std::vector<std::pair<double, DspSoundClassifier::Measures>> measureWindows(std::span<const float> samples) {
    // Short recordings get one window, padded with silence to the full second.
    std::vector<float> padded;
    if (!samples.empty() && samples.size() < kWindow) {
        padded.assign(samples.begin(), samples.end());
        padded.resize(kWindow, 0.0f);
        samples = padded;
    }
    std::vector<Frame> frames;
    if (samples.size() >= kFrame) frames.reserve((samples.size() - kFrame) / kFrameHop + 1);
    FrameAnalyzer analyzer;
    for (size_t at = 0; at + kFrame <= samples.size(); at += kFrameHop)
        frames.push_back(analyzer.analyze(&samples[at]));

    const size_t framesPerWindow = (kWindow - kFrame) / kFrameHop + 1;
    std::vector<std::pair<double, DspSoundClassifier::Measures>> windows;
    for (size_t start = 0; start + kWindow <= samples.size(); start += kWindowHop) {
        const std::span<const Frame> window(frames.data() + start / kFrameHop, framesPerWindow);
        windows.emplace_back(static_cast<double>(start) / kRate, windowMeasures(window));
    }
    return windows;
}

}  // namespace

std::vector<DspSoundClassifier::Measures> DspSoundClassifier::measure(std::span<const float> samples) {
    std::vector<Measures> out;
    for (const auto& [start, m] : measureWindows(samples)) out.push_back(m);
    return out;
}

std::optional<std::vector<ClassificationResult>> DspSoundClassifier::analyze(std::span<const float> samples) {
    std::vector<ClassificationResult> results;
    for (const auto& [start, m] : measureWindows(samples))
        results.push_back({start, static_cast<double>(kWindow) / kRate, label(m)});
    return results;
}

}  // namespace vantorelle
