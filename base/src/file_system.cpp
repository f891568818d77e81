// The parts of the file layer that the standard library already makes portable.
#include "yol/base/file_system.hpp"

namespace yol {

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    // `available` is what an unprivileged writer may use (statvfs's f_bavail on POSIX).
    const auto space = std::filesystem::space(path, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
}

}  // namespace yol
