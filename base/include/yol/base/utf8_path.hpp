// Paths as text and back. Our texts (JSON, the command line, messages) are UTF-8; a narrow
// std::string is the ANSI code page to Windows' paths, so `path(std::string)` and
// `path.string()` lose every other character there. Every crossing goes through this pair:
// utf8_path_posix.cpp (the plain forms, bytes as they are) and utf8_path_windows.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace yol {

std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of_path(const std::filesystem::path& path);

}  // namespace yol
