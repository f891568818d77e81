#include "yol/base/process_limits.hpp"

namespace yol {

// Windows sets no per-process limit on sockets; its handle table grows as needed.
std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }

void raise_descriptor_limit(std::uint64_t) {}

// Windows has no umask: what is made through the file layer is owner-only as it is made.
void keep_new_files_private() {}

}  // namespace yol
