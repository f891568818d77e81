/*
 * Fetches the system's text for an error code as UTF-8, trims its ending, and falls back to
 * "system error" when nothing is left.
 */
#include <windows.h>

#include "yol/base/system_text.hpp"

namespace yol {

std::string system_error_message(int code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer through the fifth
    // argument, hence the cast, and LocalFree must release it. IGNORE_INSERTS leaves %1 markers
    // alone, as no arguments are supplied.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                     nullptr);
    std::string out;
    if (n > 0 && text) {
        // This call only measures. Passing n instead of -1 keeps the terminator out of the size.
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    }
    if (text) ::LocalFree(text);
    // The system's texts end in ".\r\n"; ours carry the number after them.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "system error" : out;
}

}  // namespace yol
