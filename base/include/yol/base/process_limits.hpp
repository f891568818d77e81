// What the operating system allows this process, read where a server sizes its own limits.
// process_limits_posix.cpp and process_limits_windows.cpp are its two forms.
#pragma once

#include <cstdint>
#include <optional>

namespace yol {

// How many descriptors (sockets and open files together) this process may hold at once;
// nullopt when there is no limit or the system cannot tell.
std::optional<std::uint64_t> descriptor_limit();

}  // namespace yol
