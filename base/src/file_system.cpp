// The parts of the file layer that the standard library already makes portable.
#include "yol/base/file_system.hpp"

#include <atomic>

#include "disk_full.hpp"

namespace yol {

namespace {
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
std::atomic<std::uint64_t> disk_full_at{kNoLimit};
}  // namespace

void set_disk_full_at(std::optional<std::uint64_t> bytes) { disk_full_at = bytes.value_or(kNoLimit); }

std::size_t room_to_write(std::uint64_t written, std::size_t wanted) {
    const std::uint64_t limit = disk_full_at.load(std::memory_order_relaxed);
    if (limit == kNoLimit) return wanted;
    const std::uint64_t left = written < limit ? limit - written : 0;
    return left < wanted ? static_cast<std::size_t>(left) : wanted;
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    // `available` is what an unprivileged writer may use (statvfs's f_bavail on POSIX).
    const auto space = std::filesystem::space(path, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
}

}  // namespace yol
