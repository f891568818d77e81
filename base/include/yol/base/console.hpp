// The process's own words and streams, the same on either system: console_posix.cpp and
// console_windows.cpp are its two forms.
#pragma once

#include <string>
#include <vector>

namespace yol {

// The command line as UTF-8 words, the program's name first. Windows hands `argv` over in the
// ANSI code page, so its form reads the wide command line instead.
std::vector<std::string> command_line_utf8(int argc, char** argv);

// Standard input and output carry bytes as they are: Windows' text mode would write "\r\n" for
// each "\n" and read a Ctrl+Z as the end.
void binary_stdio();

}  // namespace yol
