#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "yol/base/dir_lock.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

namespace yol {

DirLock::DirLock(DirLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

DirLock& DirLock::operator=(DirLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

DirLock::~DirLock() {
    if (handle_ >= 0) ::close(handle_);
}

Result<DirLock, Error> DirLock::acquire(const std::filesystem::path& dir) {
    if (auto err = create_private_dirs(dir)) return unexpected(std::move(*err));
    const auto path = dir / std::string(kDirLockFileName);
    // Not through a planted link; not inherited by a child process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(os_error(errno));
    DirLock lock(fd);
    // flock belongs to this open file: another open of the file, in this process or another,
    // is refused, and the OS drops it with the last descriptor (on exit or a crash).
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return unexpected(make_error(ErrorCode::InUse, std::string(kDirInUseText) + ": " + utf8_of_path(dir)));
        return unexpected(os_error(err));
    }
    return lock;
}

}  // namespace yol
