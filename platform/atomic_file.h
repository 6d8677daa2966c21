#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantorelle {

// Replaces a file's whole content so that a reader finds the old content or the new, never a torn file, also after a
// crash or a full disk: the bytes go to a temporary file beside it, which is written, flushed to the disk and closed,
// every step checked, and only then renamed over the file. On any failure the temporary file is removed, the file is
// left as it was, and the result is false.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// The same, answering the system's error of the step that failed (none on success), for callers that show it.
std::error_code writeFileAtomicallyWithError(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantorelle
