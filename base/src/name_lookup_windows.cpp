#include "yol/base/name_lookup.hpp"

#include "yol/base/system_text.hpp"

namespace yol {

// getaddrinfo() returns a Winsock error code, which the system's own table words.
std::string name_lookup_error_text(int rc) { return system_error_message(rc); }

}  // namespace yol
