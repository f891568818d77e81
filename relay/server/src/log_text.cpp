/*
 * Turns arbitrary bytes into printable ASCII for a log, writing the rest as \xNN and marking what
 * was cut.
 */
#include "yol/relay/server/log_text.hpp"

namespace yol::relay::server {

std::string escape_for_log(std::string_view text, std::size_t max) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t kept = text.size() < max ? text.size() : max;
    std::string out;
    out.reserve(kept + 16);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A backslash is escaped too, so a typed "\x0a" differs from a real newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    // With max 4, ten input bytes end in "...(+6 bytes)".
    if (kept < text.size()) out += "...(+" + std::to_string(text.size() - kept) + " bytes)";
    return out;
}

}  // namespace yol::relay::server
