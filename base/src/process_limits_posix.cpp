/*
 * Reads and raises the process's soft limit on open descriptors, and sets the umask that keeps new
 * files private.
 */
#include "yol/base/process_limits.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace yol {

std::optional<std::uint64_t> descriptor_limit() {
    struct rlimit lim{};
    // An unlimited soft limit gives nullopt, just as a failed query does.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

void raise_descriptor_limit(std::uint64_t wanted) {
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    // The soft limit may not pass the hard one: wanting 65536 under a hard limit of 4096 gives
    // 4096.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

void keep_new_files_private() { ::umask(077); }

}  // namespace yol
