// File faults for tests, alike on every system and for root (permissions do not stop root).
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"

namespace yol::test {

// While alive, the disk is full at `bytes` for a file the file layer writes: the write that would
// grow it past them stops there and fails with ENOSPC. Process-wide: only for tests that write
// nothing else meanwhile.
class DiskFullAt {
public:
    explicit DiskFullAt(std::uint64_t bytes) { yol::set_disk_full_at(bytes); }
    ~DiskFullAt() { yol::set_disk_full_at(std::nullopt); }
    DiskFullAt(const DiskFullAt&) = delete;
    DiskFullAt& operator=(const DiskFullAt&) = delete;
};

// The error number of opening or replacing a directory as if it were a file: each system has its own.
#ifdef _WIN32
inline constexpr int kDirectoryAsFile = EACCES;  // Windows denies access
#else
inline constexpr int kDirectoryAsFile = EISDIR;
#endif

// The names in `dir` (not recursive), sorted.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace yol::test
