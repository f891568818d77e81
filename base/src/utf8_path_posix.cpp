#include "yol/base/utf8_path.hpp"

namespace yol {

// A name that is not valid UTF-8 still names its file: the bytes pass through untouched.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string utf8_of_path(const std::filesystem::path& path) { return path.string(); }

}  // namespace yol
