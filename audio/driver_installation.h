#pragma once

// The virtual microphone's installation. The definition "Vantorelle.driver" ships in the resources: server modules
// for a null sink that takes our audio and a source, remapped from that sink's monitor, that call apps choose; both
// carry the UID "Vantorelle2ch_2_UID" and the product word in their descriptions. Installing copies it into the
// user's sound-server configuration folder and loads it into the running server; restarting the audio unloads our
// modules and loads the installed definition again. Neither runs a shell or needs administrator rights.
//
//     if (!driverInstalled()) installDriver();               // returns at once; the poll sees the outcome
//     else if (!driverLoaded()) restartAudioDaemon();
//     bool outdated = driverInstalled() && driverNeedsUpdate();

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorelle {

inline constexpr char kDriverDeviceUID[] = "Vantorelle2ch_2_UID";

// <$XDG_CONFIG_HOME, by default ~/.config>/pulse/Vantorelle.driver
std::filesystem::path installedDriverPath();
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

// Both return at once and work on one background queue, one action after the other; they report nothing.
void installDriver();
void restartAudioDaemon();
// Waits until the actions asked for so far are done (before the program exits, so none is cut off halfway).
void finishDriverActions();

}  // namespace vantorelle
