#include "yol/base/process_limits.hpp"

namespace yol {

// Windows sets no per-process limit on sockets; its handle table grows as needed.
std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }

}  // namespace yol
