/*
 * Gives the program UTF-8 arguments and untranslated standard streams on Windows. The words are
 * taken from the wide command line, because argv holds them in the process code page, which may
 * not be able to express them.
 */
#include "yol/base/console.hpp"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace yol {

namespace {

std::string utf8_of(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the NUL, so 1 is an empty word and 0 a failed conversion; both come back
    // empty.
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n) - 1);  // the terminating NUL
    return out;
}

}  // namespace

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) words.push_back(utf8_of(wide[i]));
    ::LocalFree(wide);
    return words;
}

// In text mode the C runtime would write "\n" as "\r\n" and take Ctrl-Z as the end of input.
void binary_stdio() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace yol
