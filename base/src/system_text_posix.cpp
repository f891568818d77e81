/*
 * Words an errno value through the standard library's generic category.
 */
#include <system_error>

#include "yol/base/system_text.hpp"

namespace yol {

std::string system_error_message(int code) { return std::generic_category().message(code); }

}  // namespace yol
