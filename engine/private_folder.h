#pragma once

#include <filesystem>
#include <string_view>

namespace vantorelle {

// Makes a folder for the user's own data: every missing folder on the way is made 0700 whatever the umask, and the
// folder itself, when it is already there as a folder of the user's (not a link), loses any access of others. False
// when it is not a folder afterwards.
bool makePrivateFolder(const std::filesystem::path& folder);

// Opens `file` for writing from its start, for the user alone: mode 0600 whatever the umask, and a file of that name
// an earlier version wrote open to others is closed as well (O_TRUNC alone keeps a file's mode). Answers the
// descriptor, or -1 with errno set.
int openPrivateFile(const std::filesystem::path& file);

// Writes `bytes` as the whole content of `file`, opened as openPrivateFile does, each step checked (the last write
// and the close too). Answers 0, or the errno of the step that failed.
int writePrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantorelle
