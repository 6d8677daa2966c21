#pragma once

#include <filesystem>
#include <optional>

namespace vantorelle {

// Moves a file of ours that did not decode out of the way before a fresh one is saved in its place, so that whatever
// the user had in it can still be recovered by hand: "registry.json" becomes "registry.unreadable.json" beside it, or
// "registry.unreadable-2.json" when that name is taken, and so on. An earlier file set aside is never overwritten.
// Gives the new path; nothing when there was no such file or it could not be moved.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file);

}  // namespace vantorelle
