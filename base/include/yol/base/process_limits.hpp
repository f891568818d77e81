// What the operating system allows this process, read where a server sizes its own limits.
// process_limits_posix.cpp and process_limits_windows.cpp are its two forms.
#pragma once

#include <cstdint>
#include <optional>

namespace yol {

// How many descriptors (sockets and open files together) this process may hold at once;
// nullopt when there is no limit or the system cannot tell.
std::optional<std::uint64_t> descriptor_limit();

// Raises the descriptor limit to `wanted` where the system allows (up to its hard limit); a
// process that may hold that many connections calls it before it serves. Best effort.
void raise_descriptor_limit(std::uint64_t wanted);

// Files and directories this process makes from here on, by any library, are its owner's alone
// (umask 077 on POSIX; on Windows the file layer gives each its owner-only ACL itself).
void keep_new_files_private();

}  // namespace yol
