/*
 * Turns a list of recordings into a voice's pool on disk, plus an averaged speaker embedding when
 * a speaker encoder was given. build() weighs the recordings, then takes them one by one: decode,
 * encode window by window into the pool writer, embed. The embeddings are averaged and written
 * only after the pool is finished. A recording that yields nothing is noted in the report and the
 * loop goes on; other errors raised once the writer is open, cancellation included, pass through
 * one cleanup handler and are rethrown.
 */
#include "voices/voice_builder.h"

#include <algorithm>
#include <span>
#include <thread>
#include <utility>

#include "engine/resource_locations.h"

namespace vantorelle {

namespace {

constexpr char kNoAudioText[] = "None of those recordings had speech in them.";
constexpr char kTooShortText[] = "Too short to use.";

void checkCancelled(const std::stop_token& cancel) {
    if (cancel.stop_requested()) throw CancellationError();
}

}  // namespace

// Returns the text without looking at case_, as what() does, which holds while noAudio is the only
// Case.
std::string VoiceBuilder::BuildError::localizedDescription() const {
    return kNoAudioText;
}

const char* VoiceBuilder::BuildError::what() const noexcept {
    return kNoAudioText;
}

// Tests whether a failure is present, not its text, so each source lands in exactly one of used()
// and skipped().
std::vector<VoiceBuilder::Report::Source> VoiceBuilder::Report::used() const {
    std::vector<Source> out;
    std::copy_if(sources.begin(), sources.end(), std::back_inserter(out), [](const Source& s) { return !s.failure; });
    return out;
}

std::vector<VoiceBuilder::Report::Source> VoiceBuilder::Report::skipped() const {
    std::vector<Source> out;
    std::copy_if(sources.begin(), sources.end(), std::back_inserter(out), [](const Source& s) { return s.failure; });
    return out;
}

// The content encoder must not be null: build() calls it without a test, unlike the speaker
// encoder.
VoiceBuilder::VoiceBuilder(std::unique_ptr<ContentEncoder> encoder, std::unique_ptr<SpeakerEncoder> speakerEncoder)
    : encoder_(std::move(encoder)), speakerEncoder_(std::move(speakerEncoder)) {}

VoiceBuilder::~VoiceBuilder() = default;

VoiceBuilder::Report VoiceBuilder::build(const std::string& id, const std::vector<std::filesystem::path>& recordings,
                                         const std::function<void(double)>& progress, std::stop_token cancel) {
    // Weighted by duration before anything is decoded, so the bar moves evenly over long and short files alike.
    std::vector<double> weights;
    double total = 0;
    for (const auto& url : recordings) {
        weights.push_back(std::max(kWeightFloor, VoiceAudio::duration(url)));
        total += weights.back();
    }
    total = std::max(kWeightFloor, total);
    const auto report = [&](double fraction) {
        if (progress) progress(std::min(1.0, fraction));
    };

    // Opening the writer is the first write; when it fails there is nothing to remove.
    VoicePoolWriter writer(id, voicesDirectoryURL());
    try {
        Report result;
        std::vector<std::vector<float>> embeddings;
        double done = 0;
        for (size_t i = 0; i < recordings.size(); ++i) {
            const double weight = weights[i];
            Report::Source source;
            source.name = recordings[i].filename().string();
            VoiceAudio::Result audio;
            // Only a decode error is survivable here; anything else load() throws ends the whole
            // build.
            try {
                audio = VoiceAudio::load(recordings[i]);
            } catch (const VoiceAudio::DecodeError& e) {
                source.failure = e.localizedDescription();
                result.sources.push_back(std::move(source));
                done += weight;
                report(done / total);
                continue;
            }
            checkCancelled(cancel);

            const std::span<const float> samples(audio.samples);
            const auto n = static_cast<int64_t>(samples.size());
            int64_t offset = 0;
            while (offset < n) {
                const int64_t end = std::min(offset + kWindow, n);
                // Example: 75000 samples give windows ending at 37120 and 74240; the 760 left are
                // under 840 and stay out of the pool.
                if (end - offset < kShortestWindow) break;
                writer.append(
                    encoder_->encode(samples.subspan(static_cast<size_t>(offset), static_cast<size_t>(end - offset))));
                offset = end;
                // With weights 10 and 30, halfway through the second recording this reports (10 +
                // 15) / 40 = 0.625.
                report((done + weight * static_cast<double>(end) / static_cast<double>(n)) / total);
                std::this_thread::yield();
                checkCancelled(cancel);
            }
            done += weight;

            source.speechSeconds = audio.seconds;
            source.notes = std::move(audio.notes);
            // offset moves only after a window is encoded, so zero means this recording added no
            // rows.
            if (offset == 0) source.failure = kTooShortText;
            result.sources.push_back(std::move(source));

            if (offset > 0 && speakerEncoder_) {
                // The whole recording, not only the encoded windows; a trim that leaves nothing keeps everything.
                std::vector<float> trimmed = SpeakerEncoder::trimSilence(samples, kTrimTopDB);
                embeddings.push_back(
                    speakerEncoder_->embed(trimmed.empty() ? samples : std::span<const float>(trimmed)));
            }
        }

        // Also reached with an empty list, or when every recording was skipped.
        if (writer.rows() < 1) throw BuildError::noAudio();
        writer.finish();
        if (!embeddings.empty()) SpeakerEncoder::writeEmbedding(SpeakerEncoder::averageEmbeddings(embeddings), id);
        report(1.0);

        result.rows = writer.rows();
        // A recording that decoded but was too short still adds its seconds here.
        for (const auto& s : result.sources) result.speechSeconds += s.speechSeconds;
        result.worksWithFreeVC = !embeddings.empty();
        return result;
    } catch (...) {
        // discard() leaves a finished pool alone: only writing the embedding can fail after finish().
        writer.discard();
        SpeakerEncoder::removeEmbedding(id);
        // Rethrows the original exception, so the caller can still tell a cancellation from a
        // failure.
        throw;
    }
}

}  // namespace vantorelle
