#include "audio/audio_service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/audio_service_impl.h"
#include "engine/cpu/compute_pool.h"

namespace vantorelle {

namespace {

constexpr char kVirtualMicrophoneUID[] = "Vantorelle2ch_2_UID";
const QString kProductWord = QStringLiteral("Vantorelle");
// What the virtual microphone keeps buffered ahead of the server; small, since the FIFO's cushion is the margin.
constexpr std::chrono::milliseconds kOutputLatency(40);
constexpr std::chrono::milliseconds kMonitorLatency(40);

// Why the monitor does not play: the system output is the virtual microphone, and call apps would hear the voice
// twice.
ProductError monitorOnVirtualMicrophone() {
    return ProductError(4, QStringLiteral("Your computer's sound output is set to Vantorelle. Choose speakers or "
                                          "headphones in Sound settings to use the live demo."));
}

std::optional<AudioDevice> deviceRecord(AudioDeviceID id) {
    for (auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.id == id) return d;
    return std::nullopt;
}

}  // namespace

AudioService::Impl::Impl(std::shared_ptr<VoiceConverter> c)
    : converter(std::move(c)),
      cushion(converter ? static_cast<size_t>(converter->cushionSeconds() * kEngineSampleRate) : 0) {}

void AudioService::Impl::tap(std::span<const float> interleaved) {
    if (!resampler) return;
    std::vector<float> chunk = resampler->process(interleaved);
    if (chunk.empty()) return;
    float peak = 0.0f;
    for (float v : chunk) peak = std::max(peak, std::fabs(v));
    if (auto level = onLevel.get()) (*level)(std::min(1.0f, 6.0f * peak));
    const uint64_t started = generation.load();
    queue.async([this, started, chunk = std::move(chunk)] {
        // Fault guarded against: chunks still queued when stop() ran reached the FIFO after it, so the next start
        // played stale speech and lost its cushion. They are dropped here, unconverted.
        if (generation.load() != started) return;
        process(chunk);
    });
}

void AudioService::Impl::process(const std::vector<float>& chunk) {
    const bool open = !elGate.load() || gate.decide(chunk);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<float> out = converter->process(chunk);
    accCompute += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    accAudio += static_cast<double>(chunk.size()) / kEngineSampleRate;
    // Nothing ready yet: the time carries over into the next report.
    if (out.empty()) return;
    // The converter has run either way, so its stream state stays in step with the microphone.
    if (!open) std::fill(out.begin(), out.end(), 0.0f);
    fifo.appendAfterCushion(out, cushion);
    if (monitorOn.load()) monitorFifo.appendKeepingLast(out, kMonitorLimit);
    if (auto report = onChunk.get()) (*report)(accCompute, accAudio);
    accCompute = 0;
    accAudio = 0;
}

void AudioService::Impl::configurationChanged() {
    if (auto changed = onConfigurationChange.get()) (*changed)();
}

void AudioService::Impl::raisePriorities() {
    if (!threadPriorityRequests()) return;
    // The sound-server threads copy samples in and out of rings and wake at fixed times: real time, where granted.
    if (const pid_t t = inEngine.threadId()) captureGranted = raiseThreadPriority(t, ThreadRole::audio);
    if (const pid_t t = outEngine.threadId()) playbackGranted = raiseThreadPriority(t, ThreadRole::audio);
    // The conversion and the engine's threads take most of the cores while a block converts: a raised nice level, so
    // other work on a busy computer waits for them rather than the other way round, yet the desktop stays usable.
    if (!conversionAsked) {
        conversionAsked = true;
        queue.async([this] { conversionGranted = raiseThreadPriority(gettid(), ThreadRole::compute); });
    }
    // The engine's threads serve every converter of the process; they are asked for once.
    static const PriorityGranted pool = [] {
        PriorityGranted worst = PriorityGranted::raisedNice;
        for (const pid_t t : cpu::ComputePool::shared().threadIds())
            if (raiseThreadPriority(t, ThreadRole::compute) != PriorityGranted::raisedNice)
                worst = PriorityGranted::none;
        return worst;
    }();
    computeGranted = pool;
}

void AudioService::Impl::monitorMoved() {
    // The monitor follows the default output, and people pick the virtual microphone as their output during the live
    // demo: call apps then heard the voice twice. The server names our output with the product word.
    const QString device = QString::fromStdString(monitorEngine.device());
    if (!device.contains(kProductWord, Qt::CaseInsensitive)) return;
    if (monitorSilenced.exchange(true)) return;
    if (auto stopped = onMonitorStopped.get()) (*stopped)(monitorOnVirtualMicrophone().localizedDescription());
}

AudioService::AudioService(std::shared_ptr<VoiceConverter> converter)
    : impl_(std::make_unique<Impl>(std::move(converter))) {
    impl_->inEngine.setOnConfigurationChange([impl = impl_.get()] { impl->configurationChanged(); });
    impl_->outEngine.setOnConfigurationChange([impl = impl_.get()] { impl->configurationChanged(); });
    impl_->monitorEngine.setOnConfigurationChange([impl = impl_.get()] { impl->monitorMoved(); });
}

AudioService::~AudioService() {
    // The streams' threads call into the state below: end them first, then drop what is still queued.
    impl_->inEngine.stop();
    impl_->outEngine.stop();
    impl_->monitorEngine.stop();
    ++impl_->generation;
}

void AudioService::start(const QString& output, const std::optional<QString>& input) {
    Impl& s = *impl_;
    ++s.generation;

    // The virtual microphone's output side: by its UID, else by name among the outputs.
    std::optional<AudioDeviceID> outputID = deviceID(QString::fromLatin1(kVirtualMicrophoneUID));
    if (!outputID) outputID = deviceID(output, AudioScope::output);
    const auto outputDevice = outputID ? deviceRecord(*outputID) : std::nullopt;
    if (!outputDevice || outputDevice->sinkName.empty())
        throw ProductError(1, output + QStringLiteral(" mic not loaded — load it from the microphone row"));
    // The stream that kept the virtual microphone fed since the last stop goes on when it still plays there.
    if (!s.outEngine.running() || s.outEngine.sink() != outputDevice->sinkName)
        s.outEngine.start(outputDevice->sinkName, kEngineSampleRate, kOutputLatency,
                          [impl = &s](std::span<float> out) noexcept { impl->render(out); });

    // The microphone: the wanted one, else the system input, else the first other one.
    std::optional<QString> note;
    QString nameInUse;
    std::string source;
    bool followDefault = false;
    const bool wanted = input && !input->isEmpty();
    if (wanted) {
        const auto id = deviceID(*input, AudioScope::input);
        const auto record = id ? deviceRecord(*id) : std::nullopt;
        // A name found only inside the virtual microphone's own ("Microphone" in "Vantorelle Microphone") would have
        // the service listen to its own output; such a microphone is not available.
        if (record && !record->sourceName.empty() && record->uid != kVirtualMicrophoneUID) {
            nameInUse = *input;
            source = record->sourceName;
        } else {
            note = *input + QStringLiteral(" isn't available");
        }
    }
    if (source.empty()) {
        const auto systemInput = AudioDevices::shared().defaultDevice(AudioScope::input);
        const auto systemRecord = systemInput ? deviceRecord(*systemInput) : std::nullopt;
        const auto systemName = systemInput ? deviceName(*systemInput) : std::nullopt;
        if (systemRecord && systemName && !systemRecord->sourceName.empty() &&
            !systemName->contains(output, Qt::CaseInsensitive)) {
            nameInUse = *systemName;
            source = systemRecord->sourceName;
            followDefault = true;
        } else if (const QStringList names = inputDeviceNames(); !names.isEmpty()) {
            const auto id = deviceID(names.first(), AudioScope::input);
            const auto record = id ? deviceRecord(*id) : std::nullopt;
            if (record && !record->sourceName.empty()) {
                nameInUse = names.first();
                source = record->sourceName;
                if (!note) note = QStringLiteral("the system input is Vantorelle itself");
            }
        }
    }
    if (source.empty())
        throw ProductError(2, QStringLiteral("no microphone to speak into — connect one and choose it under Input"));
    s.resolvedInputName = nameInUse;
    s.inputFallbackNote =
        note ? std::optional<QString>(*note + QStringLiteral(" — listening on ") + nameInUse) : std::nullopt;

    s.inEngine.start(
        source, kTapFrames, followDefault,
        [impl = &s](AudioFormat format) { impl->resampler = std::make_unique<ChunkResampler>(format); },
        [impl = &s](std::span<const float> block) { impl->tap(block); });
    s.raisePriorities();

    if (s.monitorOn.load()) {
        try {
            startMonitor();
        } catch (const std::exception&) {
            // The voice goes to the call apps either way; the owner learns of the monitor through setMonitor().
        }
    }
}

void AudioService::stop() {
    Impl& s = *impl_;
    s.inEngine.stop();  // no block is captured after this
    ++s.generation;     // and none that is still queued gets converted
    s.monitorEngine.stop();
    // Runs after the chunk being converted, if any: reset() never overlaps process(), and nothing it made survives.
    // Fault guarded against: the monitor FIFO was emptied before that chunk was done, which then landed in it, and the
    // next monitor start played stale audio.
    s.queue.sync([&s] {
        if (s.converter) s.converter->reset();
        s.fifo.clear();
        s.monitorFifo.clear();
    });
    // The output stream stays: a call app that listens in the meantime hears silence at once rather than nothing.
}

void AudioService::startMonitor() {
    Impl& s = *impl_;
    if (s.monitorEngine.running()) return;
    if (const auto output = AudioDevices::shared().defaultDevice(AudioScope::output)) {
        const auto name = deviceName(*output);
        if (name && name->contains(kProductWord, Qt::CaseInsensitive)) throw monitorOnVirtualMicrophone();
    }
    s.monitorSilenced = false;
    s.monitorEngine.start(std::string(), kEngineSampleRate, kMonitorLatency,
                          [impl = &s](std::span<float> out) noexcept { impl->renderMonitor(out); });
}

std::optional<QString> AudioService::setMonitor(bool on) {
    Impl& s = *impl_;
    if (!on) {
        s.monitorOn = false;
        s.monitorEngine.stop();
        s.monitorFifo.clear();
        return std::nullopt;
    }
    s.monitorOn = true;
    try {
        startMonitor();
    } catch (const ProductError& e) {
        s.monitorOn = false;
        return e.localizedDescription();
    } catch (const std::exception& e) {
        s.monitorOn = false;
        return QString::fromStdString(e.what());
    }
    return std::nullopt;
}

void AudioService::setOnChunk(std::function<void(double, double)> callback) {
    impl_->onChunk.set(std::move(callback));
}

void AudioService::setOnLevel(std::function<void(float)> callback) {
    impl_->onLevel.set(std::move(callback));
}

void AudioService::setOnConfigurationChange(std::function<void()> callback) {
    impl_->onConfigurationChange.set(std::move(callback));
}

void AudioService::setOnMonitorStopped(std::function<void(const QString&)> callback) {
    impl_->onMonitorStopped.set(std::move(callback));
}

void AudioService::setElGate(bool on) {
    impl_->elGate = on;
}
bool AudioService::elGate() const {
    return impl_->elGate;
}
void AudioService::setMonitorOn(bool on) {
    impl_->monitorOn = on;
}
bool AudioService::monitorOn() const {
    return impl_->monitorOn;
}

bool AudioService::inEngineRunning() const {
    return impl_->inEngine.running();
}
bool AudioService::outEngineRunning() const {
    return impl_->outEngine.running();
}
std::optional<QString> AudioService::inputFallbackNote() const {
    return impl_->inputFallbackNote;
}
std::optional<QString> AudioService::resolvedInputName() const {
    return impl_->resolvedInputName;
}

bool AudioService::electrolarynxGate(std::span<const float> chunk) {
    return impl_->gate.decide(chunk);
}

AudioService::Priorities AudioService::priorities() const {
    return {impl_->captureGranted, impl_->playbackGranted, impl_->conversionGranted, impl_->computeGranted};
}

uint64_t AudioService::outputUnderruns() const {
    return impl_->fifo.underruns();
}

uint64_t AudioService::outputOverruns() const {
    return impl_->fifo.overruns();
}

size_t AudioService::outputQueued() const {
    return impl_->fifo.size();
}

}  // namespace vantorelle
