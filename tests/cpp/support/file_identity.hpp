// Tells one file from another at the same path: a file replaced by a rename is a new one (its
// inode on POSIX, its file index on Windows). 0 when nothing is there.
#pragma once

#include <cstdint>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace yol::test {

inline std::uint64_t file_identity(const std::filesystem::path& p) {
#ifdef _WIN32
    HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return ok ? (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
#else
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
#endif
}

}  // namespace yol::test
