/*
 * Cuts a live stream into fixed windows and returns the same length of converted speech for each.
 * process() collects input, gates and levels each full window and hands it to convertWindow(),
 * which adds it to a rolling context, runs the encode, adapt and render stages over that context
 * and fades the result in from the tail held back before. Pending input, context and held tail
 * carry over between calls, so windows must go through in stream order, with reset() between two
 * streams.
 */
#include "engine/free_vc_stream_converter.h"

#include <algorithm>

#include "engine/converter_input.h"
#include "engine/ml_stage_error.h"
#include "engine/speaker_encoder.h"

namespace vantorelle {

CpuFreeVCStages::CpuFreeVCStages(std::unique_ptr<CpuEncoder> encoder, std::unique_ptr<GRUAdapter> adapter,
                                 std::unique_ptr<CpuFreeVC> decoder)
    : encoder_(std::move(encoder)), adapter_(std::move(adapter)), decoder_(std::move(decoder)) {}

std::vector<float> FreeVCStages::renderNewest(const Frames& content, std::span<const float> speaker, int64_t keep) {
    const std::vector<float> r = resample(synthesize(content, speaker));
    std::vector<float> out(static_cast<size_t>(keep), 0.0f);
    const size_t take = std::min(r.size(), out.size());
    // Both lists are aligned at their ends: a 12480-sample rendering with `keep` at 13120 leaves
    // 640 zeros in front, and a longer one loses its oldest samples.
    std::copy(r.end() - static_cast<std::ptrdiff_t>(take), r.end(), out.end() - static_cast<std::ptrdiff_t>(take));
    return out;
}

std::vector<float> CpuFreeVCStages::renderNewest(const Frames& content, std::span<const float> speaker, int64_t keep) {
    const auto rendered = static_cast<int64_t>(content.size()) * CpuFreeVC::samplesPerFrame;
    // Division rounded up; it has to agree with the length resample() returns, or `from` would be
    // off. A full context of 38400 samples gives 119 frames, 57120 samples at 24 kHz and 38080 at
    // 16 kHz.
    const int64_t resampled = (rendered * resampler_.newRate() + resampler_.orig() - 1) / resampler_.orig();
    // Keeping 13120 of 38080 makes output 24960 the first one needed. A rendering shorter than
    // `keep` clamps to output 0.
    const int64_t from = resampler_.firstInputFor(std::max<int64_t>(0, resampled - keep));
    // The rendering's samples before `from` are read by no kept output: zeros stand for them.
    std::vector<float> rendering(static_cast<size_t>(rendered), 0.0f);
    const std::vector<float> tail = decoder_->convertFrom(content, speaker, from);
    if (tail.empty()) rendering.clear();
    std::copy(tail.begin(), tail.end(), rendering.begin() + std::min<int64_t>(from, rendered));
    // The buffer has the full rendering's length, so every sample sits at its usual index and the
    // resampled positions do not shift.
    const std::vector<float> r = resampler_.resample(rendering);
    std::vector<float> out(static_cast<size_t>(keep), 0.0f);
    const size_t take = std::min(r.size(), out.size());
    std::copy(r.end() - static_cast<std::ptrdiff_t>(take), r.end(), out.end() - static_cast<std::ptrdiff_t>(take));
    return out;
}

void CpuFreeVCStages::clearAdapter() {
    adapter_->setH({std::vector<float>(GRUAdapter::hidden, 0.0f), std::vector<float>(GRUAdapter::hidden, 0.0f)});
}

FreeVCStreamConverter::FreeVCStreamConverter(std::unique_ptr<CpuEncoder> encoder, std::unique_ptr<GRUAdapter> adapter,
                                             std::unique_ptr<CpuFreeVC> decoder)
    : FreeVCStreamConverter(
          std::make_unique<CpuFreeVCStages>(std::move(encoder), std::move(adapter), std::move(decoder))) {}

FreeVCStreamConverter::FreeVCStreamConverter(std::unique_ptr<FreeVCStages> stages) : stages_(std::move(stages)) {}

std::string FreeVCStreamConverter::missingEmbeddingText(const std::string& voice) {
    return "FreeVC speaker embedding for voice " + voice + " \u2014 rebuild the voice to use it with FreeVC";
}

void FreeVCStreamConverter::load(const std::string& voice) {
    std::optional<std::vector<float>> embedding = SpeakerEncoder::freeVCEmbedding(voice);
    if (!embedding) throw MLStageError::artifactMissing(missingEmbeddingText(voice));
    // Stream state is left alone, so after a change of voice mid-stream the next window still
    // fades in from the earlier voice's tail.
    speaker_ = std::move(*embedding);
}

std::vector<float> FreeVCStreamConverter::process(std::span<const float> samples) {
    appendConverterInput(pending_, samples);
    std::vector<float> result;
    size_t used = 0;
    // With 30000 samples pending, two windows run and 4400 wait for a later call.
    while (pending_.size() - used >= static_cast<size_t>(window)) {
        std::vector<float> block(pending_.begin() + static_cast<std::ptrdiff_t>(used),
                                 pending_.begin() + static_cast<std::ptrdiff_t>(used + window));
        used += window;
        // Stays empty with the gain control off, which also bypasses the squelch: the size check
        // below then leaves the output ungated.
        std::vector<float> gains;
        if (agcEnabled_) {
            // The squelch runs first because the gain control needs its speech decision, and so it
            // judges the level before any gain.
            Squelch::Result gate = squelch_.process(block);
            agc_.process(block, gate.speech);
            gains = std::move(gate.gains);
        }
        std::vector<float> out = convertWindow(block);
        // The gains belong to this window's input, 640 samples ahead of its output: the gate leads the audio.
        if (gains.size() == out.size())
            for (size_t i = 0; i < out.size(); ++i) out[i] *= gains[i];
        result.insert(result.end(), out.begin(), out.end());
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return result;
}

std::vector<float> FreeVCStreamConverter::convertWindow(std::span<const float> samples) {
    hist_.insert(hist_.end(), samples.begin(), samples.end());
    if (hist_.size() > static_cast<size_t>(context))
        hist_.erase(hist_.begin(), hist_.end() - static_cast<std::ptrdiff_t>(context));

    const Frames frames = stages_->encode(hist_);
    // Successive contexts overlap by up to 25600 samples, so a carried state would step through
    // the same speech twice.
    stages_->clearAdapter();
    const Frames adapted = stages_->adapt(frames);
    // The newest 13120 samples at 16 kHz, zeros in front when the rendering is shorter (the stream's first windows, or
    // nothing rendered at all).
    std::vector<float> out = stages_->renderNewest(adapted, speaker_, kept);

    if (held_) {
        const std::vector<float>& tail = *held_;
        for (int64_t i = 0; i < crossFade; ++i) {
            // Runs from 0 at i = 0 (all old tail) to exactly 1 at i = 319 (all new window). Both
            // sides cover the same stream positions.
            const float w = static_cast<float>(i) / static_cast<float>(crossFade - 1);
            out[i] = (1.0f - w) * tail[i] + w * out[i];
        }
    }
    // Replaces the list `tail` referred to, so it follows the fade, and it must copy the last 320
    // samples before the resize drops them.
    held_.emplace(out.begin() + window, out.end());
    out.resize(static_cast<size_t>(window));
    return out;
}

void FreeVCStreamConverter::reset() {
    pending_.clear();
    hist_.clear();
    // Without this the new stream's first window would fade in from the old stream's audio.
    held_.reset();
    squelch_.clear();
}

std::unique_ptr<FreeVCStreamConverter> makeFreeVCConverter() {
    auto encoder = std::make_unique<CpuEncoder>(CpuEncoder::freeVC());
    auto adapter = std::make_unique<GRUAdapter>("freevc_adapter");
    auto decoder = std::make_unique<CpuFreeVC>();
    return std::make_unique<FreeVCStreamConverter>(std::move(encoder), std::move(adapter), std::move(decoder));
}

}  // namespace vantorelle
