#include "engine/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

int openPrivateFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // A device (the tests write to /dev/full) is not ours to change; a regular file is.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    int fd = openPrivateFile(file);
    if (fd < 0) return errno;
    int error = 0;
    for (size_t done = 0; !error && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        if (!error) done += static_cast<size_t>(n);
    }
    // Linux releases the descriptor whatever close() reports, so it is closed once only.
    if (::close(std::exchange(fd, -1)) != 0 && !error) error = errno;
    return error;
}

}  // namespace vantorelle
