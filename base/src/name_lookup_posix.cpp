#include "yol/base/name_lookup.hpp"

#include <netdb.h>

#include <cerrno>

#include "yol/base/encoding.hpp"

namespace yol {

// A system failure is told by errno, not by the resolver's own table.
std::string name_lookup_error_text(int rc) { return rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)); }

}  // namespace yol
