// The operating system's own words for its error numbers: errno values on POSIX, Win32 and
// Winsock codes on Windows (which the C library's strerror does not know).
#pragma once

#include <string>

namespace yol {

// "Connection refused", without the number.
std::string system_error_message(int code);

}  // namespace yol
