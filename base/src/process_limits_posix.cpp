#include "yol/base/process_limits.hpp"

#include <sys/resource.h>

namespace yol {

std::optional<std::uint64_t> descriptor_limit() {
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace yol
