#pragma once

// Playing one WAV file on the system's default output: a practice take, as recorded or converted.
//
//     std::unique_ptr<TakePlayer> player = openTakePlayer(take, [] { /* the end; on the sound server's thread */ });
//     player->play();
//     player->stop();   // once it returns, the end is never reported
//
// The whole file is read through the WAV layer when the player opens it, so the file may be replaced meanwhile.

#include <filesystem>
#include <functional>
#include <memory>

namespace vantorelle {

class TakePlayer {
public:
    virtual ~TakePlayer() = default;  // stops first

    // Starts (or, after it had ended, does nothing). The owner's thread.
    virtual void play() = 0;
    // Silences the stream at once and lets the output go. Later calls do nothing.
    virtual void stop() = 0;
};

// Reads `file` and readies a paused stream on the default output in the file's own rate and channels. `onFinish` is
// called once, on the sound server's thread, when the last sample has been played: never after stop(), never for a
// player that was not started. Blocks for at most a few seconds while the sound server answers. Throws
// std::runtime_error with the reason: the file's (missing, not a WAV file) or the sound server's.
std::unique_ptr<TakePlayer> openTakePlayer(const std::filesystem::path& file, std::function<void()> onFinish);

}  // namespace vantorelle
