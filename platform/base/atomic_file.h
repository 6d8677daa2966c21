#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantorelle {

// Modes for a file the atomic write creates: the user's own data (recordings, their metadata, the practice history)
// is for the user alone; a file other programs of the desktop read (an autostart entry, a sound server's
// configuration) may be read by anyone.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kSharedFileMode = 0644;

// Replaces a file's whole content so that a reader finds the old content or the new, never a torn file, also after a
// crash or a full disk: the bytes go to a temporary file beside it, which is written, flushed to the disk and closed,
// every step checked, and only then renamed over the file. On any failure the temporary file is removed, the file is
// left as it was, and the result is false. A file replaced keeps its permissions (not its set-ID bits), except that a
// private write (`kPrivateFileMode`) takes away every access of others; a new one gets `newFileMode`, whatever the
// umask. Missing folders on the way are made with the umask.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         mode_t newFileMode = kSharedFileMode);

// The same, answering the system's error of the step that failed (none on success), for callers that show it.
std::error_code writeFileAtomicallyWithError(const std::filesystem::path& file, std::string_view bytes,
                                             mode_t newFileMode = kSharedFileMode);

}  // namespace vantorelle
