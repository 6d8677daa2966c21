#include "engine/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorelle {

bool makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            ::chmod(partial.c_str(), 0700);  // a umask such as 0277 would leave it unwritable
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    // A folder the user linked elsewhere is used as it is, and left as the user set it.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        ::chmod(folder.c_str(), st.st_mode & 07700);  // made by an earlier version with the umask, open to everyone
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vantorelle
