#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "owner_only_windows.hpp"
#include "yol/base/dir_lock.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

namespace yol {

DirLock::DirLock(DirLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

DirLock& DirLock::operator=(DirLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::_close(handle_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

DirLock::~DirLock() {
    if (handle_ >= 0) ::_close(handle_);
}

Result<DirLock, Error> DirLock::acquire(const std::filesystem::path& dir) {
    if (auto err = create_private_dirs(dir)) return unexpected(std::move(*err));
    const auto path = dir / std::string(kDirLockFileName);
    windows::OwnerOnly owner_only;
    // Not through a planted link (the reparse point itself is opened); not inherited by a child.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.attributes(),
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(os_error(windows::errno_from_windows(::GetLastError())));
    // The lock belongs to this handle: another handle on the file, in this process or another, is
    // refused, and the OS drops it when the handle closes (on exit or a crash).
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return unexpected(make_error(ErrorCode::InUse, std::string(kDirInUseText) + ": " + utf8_of_path(dir)));
        return unexpected(os_error(windows::errno_from_windows(err)));
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return unexpected(os_error(EMFILE));
    }
    return DirLock(fd);
}

}  // namespace yol
