/*
 * Hands the arguments on byte for byte and leaves stdio alone, since POSIX streams have no text
 * mode.
 */
#include "yol/base/console.hpp"

namespace yol {

std::vector<std::string> command_line_utf8(int argc, char** argv) { return {argv, argv + argc}; }

void binary_stdio() {}

}  // namespace yol
