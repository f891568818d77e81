#include "yol/base/name_lookup.hpp"

#include <system_error>

namespace yol {

// getaddrinfo() returns a Winsock error code, which the system's own table words.
std::string name_lookup_error_text(int rc) { return std::system_category().message(rc); }

}  // namespace yol
