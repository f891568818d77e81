// What a failed getaddrinfo() says, on either system: name_lookup_posix.cpp and
// name_lookup_windows.cpp are its two forms.
#pragma once

#include <string>

namespace yol {

// The resolver's text for getaddrinfo()'s non-zero result `rc`; read errno (or the last socket
// error) right after the call, before anything else can change it.
std::string name_lookup_error_text(int rc);

}  // namespace yol
