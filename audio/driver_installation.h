#pragma once

// The virtual microphone's installation. The definition "Vantorelle.driver" ships in the resources: server modules
// for a null sink that takes our audio and a source, remapped from that sink's monitor, that call apps choose; both
// carry the UID "Vantorelle2ch_2_UID" and the product word in their descriptions. Installing copies it into the
// user's sound-server configuration folder, writes the same modules as PipeWire's pulse server's own start-up
// commands (a drop-in of its configuration), and loads it into the running server; loading it again unloads our
// modules and loads the installed definition anew. Nothing runs a shell or needs administrator rights.
//
// Like a plug-in the audio system loads by itself, the microphone is there whenever the sound server runs: PipeWire
// loads it from the drop-in at every start, and PulseAudio, which has no such place of its own for a user, gets it
// from the program at launch and whenever the server comes back (restoreVirtualMicrophone, from the engine's poll).
//
//     if (!driverInstalled()) installDriver();               // returns at once; the poll sees the outcome
//     else if (!driverLoaded()) restartAudioDaemon();        // loading failed: try again
//     bool outdated = driverInstalled() && driverNeedsUpdate();

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorelle {

inline constexpr char kDriverDeviceUID[] = "Vantorelle2ch_2_UID";

// <$XDG_CONFIG_HOME, by default ~/.config>/pulse/Vantorelle.driver
std::filesystem::path installedDriverPath();
// <$XDG_CONFIG_HOME>/pipewire/pipewire-pulse.conf.d/vantorelle-microphone.conf: read by PipeWire's pulse server at
// every start, after its own configuration.
std::filesystem::path pipewireDropInPath();
// The drop-in for a definition: each of its "load-module" lines as one of the pulse server's start-up commands, marked
// "nofail" so that a refused module never keeps the server, or the user's own commands after ours, from starting.
std::string pipewireDropIn(const std::string& definition);
// Vantorelle.driver in the resources, when they hold it.
std::optional<std::filesystem::path> shippedDriverPath();

bool driverInstalled();
// The virtual microphone is present: a device with its UID and both its sides, or, when no device carries the UID, an
// output device whose name holds the product word.
bool driverLoaded();

// SHA-256 of the whole definition file, or nothing when it cannot be read.
std::optional<std::array<std::uint8_t, 32>> driverExecutableDigest(const std::filesystem::path& bundlePath);
// True when the installed and the shipped definitions both read and differ.
bool driverNeedsUpdate();

// Both return at once and work on one background queue, one action after the other; they report nothing. The
// second loads the installed definition again (after unloading what is left of our device).
void installDriver();
void restartAudioDaemon();
// Brings the server and the configuration in step with the installation, once for each connection to the sound
// server (the program's launch, a server that came back): installed, the drop-in is written where it is missing or
// stale (an installation older than it) and the microphone is loaded unless it is there whole; not installed, our
// drop-in goes. A file at the drop-in's place that we did not write is never touched. Returns at once.
void restoreVirtualMicrophone();
// Waits until the actions asked for so far are done (before the program exits, so none is cut off halfway).
void finishDriverActions();

}  // namespace vantorelle
