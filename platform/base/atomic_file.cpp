#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace vantorelle {

bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t newFileMode) {
    return !writeFileAtomicallyWithError(file, bytes, newFileMode);
}

std::error_code writeFileAtomicallyWithError(const std::filesystem::path& file, std::string_view bytes,
                                             mode_t newFileMode) {
    const auto failed = [](int error) { return std::error_code(error, std::generic_category()); };
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The replacement takes the access of what it replaces: a file the user made private stays private, and one that
    // others were meant to read stays readable. A set-user or set-group ID is not carried over to bytes it was never
    // given for. A private file is the exception: one an earlier version wrote with the umask, open to everyone, is
    // closed to others (the owner's bits stay as they were).
    struct stat existing {};
    mode_t mode =
        ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 0777 : newFileMode;
    if ((newFileMode & 077) == 0) mode &= 0700;
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed(errno);
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; !error && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        if (!error) done += static_cast<size_t>(n);
    }
    // The data must be on the disk before the new name points at it: a crash after the rename would otherwise leave
    // an empty or torn file under the good name.
    if (!error && ::fsync(fd) != 0) error = errno;
    // Linux releases the descriptor whatever close() reports, so it is closed once only; its error (a network file
    // system reports a failed write-back here) still fails the write.
    if (::close(std::exchange(fd, -1)) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return failed(error);
    }
    // The rename itself lasts once the folder is on the disk too; the file is complete either way.
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace vantorelle
