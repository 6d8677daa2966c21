#pragma once

// The live audio road: the microphone is captured in blocks of 1600 frames, turned into 16 kHz mono, converted on a
// serial conversion queue (behind the electrolarynx gate when it is on) and played through the output FIFO into the
// virtual microphone, with an optional monitor of the converted voice on the system's default output.
//
//     AudioService audio(converter);                 // a loaded converter, shared with the owner
//     audio.setOnLevel([](float level) { ... });        // capture thread
//     audio.setOnChunk([](double compute, double audio) { ... });   // conversion queue
//     audio.setOnConfigurationChange([] { ... });       // a sound-server thread; queue the restart on the main thread
//     audio.start(QStringLiteral("Vantorelle"), std::nullopt);      // throws ProductError 1 or 2, or AudioStreamError
//     ...
//     audio.stop();                                     // may be started again
//
// The static lookups find the virtual microphone and the user's microphones, name devices and list the programs that
// listen to the virtual microphone. They keep no state and report no error: a sound server that cannot be asked
// gives "not found", an empty list or no name.
//
//     auto output = AudioService::deviceID(QStringLiteral("Vantorelle2ch_2_UID"));
//     if (!output) output = AudioService::deviceID(QStringLiteral("Vantorelle"), AudioScope::output);
//     QStringList listeners = AudioService::listeningApps(QStringLiteral("Vantorelle"));
//
// start(), stop(), setMonitor() and startMonitor() run on the owner's (main) thread, never from inside a callback.

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/voice_converter.h"
#include "platform/base/product_error.h"
#include "platform/desktop/thread_priority.h"
#include "platform/sound_server/audio_devices.h"
#include "platform/sound_server/audio_streams.h"

namespace vantorelle {

class AudioService {
public:
    // The device with this UID.
    static std::optional<AudioDeviceID> deviceID(const QString& uid);
    // Every device, in the sound server's order.
    static std::vector<AudioDeviceID> allDeviceIDs();
    // The device with channels in `scope` that `name` names: the one whose name is exactly `name`, else the first
    // whose name equals it ignoring case, else the first whose name contains it ignoring case.
    static std::optional<AudioDeviceID> deviceID(const QString& name, AudioScope scope);
    static std::optional<QString> deviceName(AudioDeviceID device);
    // The names of every device with input channels, in the server's order, the virtual microphone left out.
    static QStringList inputDeviceNames();
    // The names of the other programs whose recording runs on the device that `deviceName` names (looked up for its
    // input side, else its output side): unique and sorted; a program without a name is "App " and its process id.
    static QStringList listeningApps(const QString& deviceName);

    // Frames per captured block handed to the conversion; 0.1 s at 16 kHz.
    static constexpr size_t kTapFrames = 1600;
    // The monitor keeps only the latest second.
    static constexpr size_t kMonitorLimit = 16000;
    // Samples for which the electrolarynx gate stays open once it found a steady buzz (0.4 s).
    static constexpr int64_t holdLength = 6400;

    // Builds the service around a loaded converter; starts nothing.
    explicit AudioService(std::shared_ptr<VoiceConverter> converter);
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // Plays into the virtual microphone (found by its UID, else by `output` among the outputs) and listens on the
    // microphone named `input`, or on the system input when it is none or empty. Only on an idle service. Throws
    // ProductError 1 (no virtual microphone) or 2 (no microphone), or AudioStreamError from the sound server.
    void start(const QString& output, const std::optional<QString>& input);
    // Stops listening, drops whatever was still waiting for conversion, resets the converter and empties both FIFOs.
    // The virtual microphone goes on hearing silence until the next start or until the service goes away.
    void stop();
    // On or off; gives the error's text when the monitor cannot start (its state is then off).
    std::optional<QString> setMonitor(bool on);
    // Starts the monitor now; throws ProductError 4 when the system output is the virtual microphone, or
    // AudioStreamError.
    void startMonitor();

    // Called after every converted chunk that gave output, on the conversion queue, with the compute and audio time
    // in seconds since the previous call.
    void setOnChunk(std::function<void(double computeSeconds, double audioSeconds)> callback);
    // Called for every captured block with six times its peak, at most 1, on the capture thread.
    void setOnLevel(std::function<void(float level)> callback);
    // Called on a sound-server thread when the microphone or the virtual microphone goes away, is moved or
    // suspended, or the system input that is in use stops being the default.
    void setOnConfigurationChange(std::function<void()> callback);
    // Called on a sound-server thread, with the text setMonitor(true) gives in that case, when the server moved the
    // running monitor onto the virtual microphone (the user chose it as the default output). The monitor plays silence
    // from then on; the owner turns it off.
    void setOnMonitorStopped(std::function<void(const QString& reason)> callback);

    // Whether the electrolarynx gate runs; may change at any time, also while running.
    void setElGate(bool on);
    bool elGate() const;
    // Whether the monitor is wanted; setMonitor() keeps it, a restart brings the monitor back when it is set.
    void setMonitorOn(bool on);
    bool monitorOn() const;

    bool inEngineRunning() const;
    bool outEngineRunning() const;
    // Why the wanted microphone was not used and which one is, after a start; none when it was used.
    std::optional<QString> inputFallbackNote() const;
    // The microphone in use, after a start.
    std::optional<QString> resolvedInputName() const;

    // The gate's decision for one chunk of 16 kHz samples; runs on the conversion queue only.
    bool electrolarynxGate(std::span<const float> chunk);

    // What the last start obtained for its threads (see platform/desktop/thread_priority.h): the capture and playback
    // streams ask for real time, the conversion queue and the engine's compute threads for a raised nice level. The
    // conversion's answer arrives with the first chunk.
    struct Priorities {
        PriorityGranted capture = PriorityGranted::none;
        PriorityGranted playback = PriorityGranted::none;
        PriorityGranted conversion = PriorityGranted::none;
        PriorityGranted compute = PriorityGranted::none;
    };
    Priorities priorities() const;
    // How often the virtual microphone's stream found the output FIFO short, and how many converted samples found it
    // full, since the service was made.
    uint64_t outputUnderruns() const;
    uint64_t outputOverruns() const;
    // Converted samples waiting in the output FIFO now; any thread.
    size_t outputQueued() const;

    struct Impl;

private:
    // Tests drive the captured blocks and the render callback directly through it.
    friend struct AudioServiceProbe;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
