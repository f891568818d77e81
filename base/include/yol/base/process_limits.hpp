// What the operating system allows this process, read where a server sizes its own limits.
// A port adds one more source file (this one's POSIX form is process_limits_posix.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace yol {

// How many descriptors (sockets and open files together) this process may hold at once;
// nullopt when there is no limit or the system cannot tell.
std::optional<std::uint64_t> descriptor_limit();

}  // namespace yol
