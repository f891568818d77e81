// One owner per data directory: an exclusive lock on a file inside it, held for the owning
// process's life and released by the operating system when the process ends, crash or not.
// Two processes on one directory would each save their own view of the stores over the
// other's. This header is the seam; dir_lock_posix.cpp is its POSIX form (flock),
// dir_lock_windows.cpp takes the same file with LockFileEx.
#pragma once

#include <filesystem>
#include <string_view>

#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol {

// The lock file in the data directory. Empty; its presence means nothing, only the lock on it.
inline constexpr std::string_view kDirLockFileName = "yol.lock";

// What a second process is told.
inline constexpr std::string_view kDirInUseText = "the data directory is in use by another YOL process";

class DirLock {
public:
    DirLock() = default;  // holds nothing
    DirLock(DirLock&& other) noexcept;
    DirLock& operator=(DirLock&& other) noexcept;
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    ~DirLock();  // releases the lock

    // Creates `dir` (0700) and its lock file (0600) when missing, then takes the lock without
    // waiting. Held elsewhere (another process, or another DirLock of this one): InUse with
    // "{kDirInUseText}: {dir}". Other failures: the OS error.
    static Result<DirLock, Error> acquire(const std::filesystem::path& dir);

    bool held() const { return handle_ >= 0; }

private:
    explicit DirLock(int handle) : handle_(handle) {}
    int handle_ = -1;
};

}  // namespace yol
