#pragma once

// Recording one practice take from the system's default input into a WAV file, with a level meter. The sound server
// is asked for 16 kHz mono 16-bit samples (it converts whatever the input gives), and they go into the file as they
// arrive, through the WAV layer.
//
//     std::unique_ptr<TakeRecorder> take = startTakeRecorder(folder / "practice.wav");   // recording now; may throw
//     take->updateMeters();                             // about ten times a second
//     if (take->averagePower(0) > -35) ...              // dBFS of what came since the last update
//     take->stop();                                     // the file is complete once this returns
//
// A stream the server loses mid-take ends the recording there: the file keeps what arrived and the meter reads
// silence. A disk that fills up ends the file's data at its last whole frame; the meter goes on.

#include <filesystem>
#include <memory>

namespace vantorelle {

class TakeRecorder {
public:
    // The level when no sample came since the last update (or all were zero).
    static constexpr float kSilence = -160.0f;

    virtual ~TakeRecorder() = default;  // stops first

    // Takes the level of the samples that arrived since the last update: their RMS in dBFS, at least kSilence. The
    // owner's thread.
    virtual void updateMeters() = 0;
    // The level the last update took (kSilence before the first); the file is mono, so every channel reads alike.
    virtual float averagePower(int channel) const = 0;
    // Ends the recording; when it returns, every sample that arrived is in the file and its header is final. Later
    // calls do nothing.
    virtual void stop() = 0;
};

// Starts recording into `file`, which is made (or emptied) in place, never through a link at its name. Blocks for at
// most a few seconds while the sound server answers. Throws std::runtime_error with the reason, in the sound server's
// or the file system's words.
std::unique_ptr<TakeRecorder> startTakeRecorder(const std::filesystem::path& file);

}  // namespace vantorelle
