#pragma once

// The virtual microphone's installation. The definition "Vantorelle.driver" ships in the resources: server modules
// for a null sink that takes our audio and a source, remapped from that sink's monitor, that call apps choose; both
// carry the UID "Vantorelle2ch_2_UID" and the product word in their descriptions. Installing copies it into the
// user's sound-server configuration folder, writes the same sink and source as PipeWire's own objects into a drop-in
// of PipeWire's configuration (from "vantorelle-microphone.conf" in the resources), and loads the definition into the
// running server; loading it again unloads our modules and loads the installed definition anew. Nothing runs a shell
// or needs administrator rights.
//
// Like a plug-in the audio system loads by itself, the microphone is there whenever the sound server runs: PipeWire
// makes it from the drop-in at every start, before its pulse server answers anyone, and PulseAudio, which has no such
// place of its own for a user, gets it from the program at launch and whenever the server comes back
// (restoreVirtualMicrophone, from the engine's poll). The drop-in is one of pipewire.conf.d's, whose objects and
// modules PipeWire merges from every file there: unlike the pulse server's start-up commands, of which it runs one
// file's only, the user's own files cannot crowd it out, nor it theirs.
//
// The program never loads a second microphone beside one the server made itself: while PipeWire's own is listed, the
// program's loading does nothing (an update of the definition reaches it at the server's next start).
//
//     if (!driverInstalled()) installDriver();               // returns at once; the poll sees the outcome
//     else if (!driverLoaded()) restartAudioDaemon();        // loading failed: try again
//     bool outdated = driverInstalled() && driverNeedsUpdate();

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorelle {

inline constexpr char kDriverDeviceUID[] = "Vantorelle2ch_2_UID";

// <$XDG_CONFIG_HOME, by default ~/.config>/pulse/Vantorelle.driver
std::filesystem::path installedDriverPath();
// <$XDG_CONFIG_HOME>/pipewire/pipewire.conf.d/vantorelle-microphone.conf: read by PipeWire at every start, after its
// own configuration.
std::filesystem::path pipewireDropInPath();
// The drop-in for PipeWire's definition of the microphone (its objects and modules, each "nofail", so that a refused
// one never keeps the server from starting): the definition under our mark. A file at the drop-in's place is ours
// only when it is a regular file that starts with the mark; anything else there (the user's file, a link, dangling or
// not) is never replaced, read through or removed.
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

// Both return at once and work on one background queue, one action after the other; they report nothing of their
// outcome, which the poll sees. The second loads the installed definition again (after unloading what is left of our
// device) unless the microphone is there whole by then. Neither takes down a whole microphone for nothing (a call app
// may be recording from it): installing reloads it only when the definition changed. Installing without a definition
// in the resources does nothing and says so: the sentence for the user, naming the folders looked in.
std::optional<std::string> installDriver();
void restartAudioDaemon();
// Brings the server and the configuration in step with the installation, once for each connection to the sound
// server (the program's launch, a server that came back): installed, the drop-in is written where it is missing or
// stale (an installation older than it) and the microphone is loaded when nothing of it is listed (on PipeWire, after
// a short wait for the one the server makes itself); it only ever adds, never unloads, so that a call app recording
// from our microphone is never cut off by it. Not installed, our drop-in goes. The pulse server's drop-in of earlier
// versions goes in both cases. A file at a drop-in's place that we did not write is never touched. Returns at once.
void restoreVirtualMicrophone();
// Waits until the actions asked for so far are done (before the program exits, so none is cut off halfway).
void finishDriverActions();

}  // namespace vantorelle
