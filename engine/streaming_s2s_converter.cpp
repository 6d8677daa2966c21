#include "engine/streaming_s2s_converter.h"

#include <algorithm>

#include "engine/converter_input.h"
#include "engine/cpu_encoder.h"
#include "engine/cpu_vocoder.h"
#include "engine/gru_adapter.h"
#include "engine/knn_matcher.h"

namespace vantorelle {

StreamingS2SConverter::StreamingS2SConverter(std::unique_ptr<ContentEncoder> encoder,
                                             std::unique_ptr<FeatureAdapter> adapter,
                                             std::unique_ptr<VoiceMatcher> matcher, std::unique_ptr<Vocoder> vocoder)
    : encoder_(std::move(encoder)),
      adapter_(std::move(adapter)),
      matcher_(std::move(matcher)),
      vocoder_(std::move(vocoder)) {}

void StreamingS2SConverter::load(const std::string& voice) {
    matcher_->load(voice);
}

std::vector<float> StreamingS2SConverter::process(std::span<const float> samples) {
    appendConverterInput(pending_, samples);
    std::vector<float> result;
    size_t taken = 0;
    while (pending_.size() - taken >= static_cast<size_t>(block)) {
        block_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                      pending_.begin() + static_cast<std::ptrdiff_t>(taken + block));
        taken += block;
        std::vector<float> gains;
        if (agcEnabled_) {
            Squelch::Result gate = squelch_.process(block_);
            agc_.process(block_, gate.speech);
            gains = std::move(gate.gains);
        }
        std::vector<float> out = convertBlock(block_);
        if (!gains.empty() && !out.empty()) {
            // The output lines up with the block's end: its last sample carries the block's last gain.
            const auto g = static_cast<int64_t>(gains.size());
            const auto l = static_cast<int64_t>(out.size());
            for (int64_t i = 0; i < l; ++i) out[i] *= gains[std::clamp<int64_t>(g - l + i, 0, g - 1)];
        }
        result.insert(result.end(), out.begin(), out.end());
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    return result;
}

std::vector<float> StreamingS2SConverter::convertBlock(std::span<const float> samples) {
    const auto b = static_cast<int64_t>(samples.size());
    tail_.insert(tail_.end(), samples.begin(), samples.end());
    const int64_t start = std::max<int64_t>(consumed_ - context, 0);
    const int64_t end = consumed_ + b;
    const auto length = std::min<int64_t>(end - start, static_cast<int64_t>(tail_.size()));
    window_.assign(tail_.end() - length, tail_.end());
    consumed_ = end;
    if (tail_.size() > static_cast<size_t>(tailLimit))
        tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(tailLimit));
    if (length < smallestWindow) return {};

    // The index of the first frame not emitted yet; the encoder computes only from there on.
    const int64_t e = (nextCenter_ - start - firstCenter) / kHopSamples;
    const Frames fresh = encoder_->encodeFrom(window_, std::max<int64_t>(e, 0));
    if (fresh.empty()) return {};
    const auto count = std::max<int64_t>(e, 0) + static_cast<int64_t>(fresh.size());

    const Frames matched = matcher_->match(adapter_->adapt(fresh), neighbours);
    const size_t contextFrames = std::min(history_.size(), vocoderContext);
    Frames input(history_.end() - static_cast<std::ptrdiff_t>(contextFrames), history_.end());
    input.insert(input.end(), matched.begin(), matched.end());
    const size_t c = kHopSamples * contextFrames;
    const size_t s = c == 0 ? 1 : c;
    // Only the last context sample and the new frames' samples are kept: the vocoder computes no more.
    std::vector<float> out = vocoder_->vocodeFrom(input, static_cast<int64_t>(s - 1));
    // Too little audio: nothing is emitted and the same frames go again with the next block.
    if (out.size() <= 1) return {};
    out.front() = held_;
    held_ = out.back();
    out.pop_back();

    history_.insert(history_.end(), matched.begin(), matched.end());
    if (history_.size() > vocoderContext)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(vocoderContext));
    // The centre after the last frame emitted. Counting on from the old centre instead would fall behind when the
    // window had already moved past it (after some seven blocks without output), and the next block would emit
    // audio that was already played.
    nextCenter_ = start + firstCenter + kHopSamples * count;
    return out;
}

void StreamingS2SConverter::reset() {
    pending_.clear();
    tail_.clear();
    consumed_ = 0;
    nextCenter_ = firstCenter;
    history_.clear();
    held_ = 0.0f;
    vocoder_->reset();
    squelch_.clear();
}

std::unique_ptr<StreamingS2SConverter> makeNativeConverter() {
    auto encoder = std::make_unique<CpuEncoder>(CpuEncoder::native());
    auto adapter = std::make_unique<GRUAdapter>("adapter");
    auto matcher = std::make_unique<KNNMatcher>();
    auto vocoder = std::make_unique<CpuVocoder>();
    return std::make_unique<StreamingS2SConverter>(std::move(encoder), std::move(adapter), std::move(matcher),
                                                   std::move(vocoder));
}

}  // namespace vantorelle
