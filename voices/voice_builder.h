#pragma once

// Building a new voice from a handful of ordinary recordings (voicemails, home videos, voice memos): their speech is
// encoded window by window into the voice's pool, and each usable recording's speaker embedding goes into the
// average that the FreeVC engine speaks with.
//
//     VoiceBuilder builder(std::make_unique<CpuEncoder>(CpuEncoder::native()), std::move(speakerEncoder));
//     std::stop_source stop;                                    // stop.request_stop() from any thread cancels
//     try {
//         auto report = builder.build("voice-1A2B3C4D", files, [](double p) { show(p); }, stop.get_token());
//         for (const auto& s : report.skipped()) warn(s.name + ": " + *s.failure);
//     } catch (const CancellationError&) {                     // nothing of the voice is left on disk
//     } catch (const VoiceBuilder::BuildError& e) { fail(e.localizedDescription()); }
//
// A builder serves one build, on one background thread; it knows nothing of the registry or the screens.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/speaker_encoder.h"
#include "engine/voice_converter.h"
#include "engine/voice_pool.h"
#include "voices/voice_audio.h"

namespace vantorelle {

// A build ended early because its job was cancelled. Carries no message of its own: nobody is told about it.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class VoiceBuilder {
public:
    // Samples per encoded window: the content encoder's own window, so each window is one run of its fixed graph.
    static constexpr int64_t kWindow = 37120;
    // A window shorter than this is not encoded (and ends its recording's windows).
    static constexpr int64_t kShortestWindow = 840;
    // Lower bound of every recording's progress weight and of their sum, in seconds.
    static constexpr double kWeightFloor = 0.001;
    // Level range, in decibels, kept by the silence trim before a recording is embedded.
    static constexpr float kTrimTopDB = 20;

    class BuildError : public std::exception {
    public:
        enum class Case { noAudio };
        static BuildError noAudio() { return BuildError(Case::noAudio); }

        Case kind() const noexcept { return case_; }
        // "None of those recordings had speech in them."
        std::string localizedDescription() const;
        const char* what() const noexcept override;
        friend bool operator==(const BuildError& a, const BuildError& b) { return a.case_ == b.case_; }

    private:
        explicit BuildError(Case c) : case_(c) {}
        Case case_;
    };

    struct Report {
        // What one recording gave.
        struct Source {
            std::string name;                     // the file name
            double speechSeconds = 0;             // kept samples / 16000; 0 when it could not be decoded
            std::vector<VoiceAudio::Note> notes;  // empty when it could not be decoded
            std::optional<std::string> failure;   // why it added nothing to the pool
            friend bool operator==(const Source&, const Source&) = default;
        };

        std::vector<Source> sources;   // one per recording, in the order given
        int64_t rows = 0;              // pool rows written (at least 1)
        double speechSeconds = 0;      // the sum over sources
        bool worksWithFreeVC = false;  // a speaker embedding was written

        // The sources without a failure, and those with one, in order.
        std::vector<Source> used() const;
        std::vector<Source> skipped() const;
    };

    // `speakerEncoder` may be null (its model failed to load): the voice then gets no speaker embedding and works
    // with the native engine only.
    VoiceBuilder(std::unique_ptr<ContentEncoder> encoder, std::unique_ptr<SpeakerEncoder> speakerEncoder);
    ~VoiceBuilder();
    VoiceBuilder(const VoiceBuilder&) = delete;
    VoiceBuilder& operator=(const VoiceBuilder&) = delete;

    // Writes the pool of voice `id` (and, with a speaker encoder, its embedding) into the voices folder from the
    // recordings, reporting the fraction done (0 to 1, rising; a recording's share follows its duration) to
    // `progress` on the calling thread. Blocks for as long as the encoding takes: never call it on the main thread.
    // A recording that cannot be decoded or is too short is noted in the report, not thrown. Throws BuildError,
    // CancellationError (checked after each decoding and each window), or the pool writer's and the embedding
    // writer's errors; any of these after the pool was opened first deletes every file of the voice it began.
    Report build(const std::string& id, const std::vector<std::filesystem::path>& recordings,
                 const std::function<void(double)>& progress, std::stop_token cancel = {});

    // Where a voice's pool is read from.
    static std::optional<PoolFiles> poolFiles(const std::string& voice) { return vantorelle::poolFiles(voice); }

private:
    std::unique_ptr<ContentEncoder> encoder_;
    std::unique_ptr<SpeakerEncoder> speakerEncoder_;
};

}  // namespace vantorelle
