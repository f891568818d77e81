/*
 * Turns an arrival's kind, sender and optional tab into a Notice or an error text, and tells from
 * the window's state whether one is due. The tab is checked first, then the sender, then the kind,
 * so with several bad inputs the earliest check names the error.
 */
#include "lib/notice.hpp"

#include <array>

#include "yol/base/encoding.hpp"

namespace yol::app {

namespace {

constexpr std::array<std::string_view, 5> kTabs = {"lock", "open", "pair", "chat", "settings"};

bool known_tab(std::string_view tab) {
    for (auto t : kTabs)
        if (t == tab) return true;
    return false;
}

}  // namespace

yol::Result<Notice, std::string> make_notice(std::string_view kind, std::string_view sender,
                                             const std::optional<std::string>& tab) {
    if (tab && !known_tab(*tab)) return yol::unexpected("unknown tab: " + *tab);
    std::size_t chars = 0;
    for (unsigned char c : sender) {
        // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so é, stored as C3
        // A9, adds one; malformed input is refused below whatever its count.
        chars += (c & 0xC0) != 0x80;
        if (c < 0x20 || c == 0x7F) return yol::unexpected(std::string("notice sender must not hold control characters"));
    }
    if (chars == 0 || chars > kMaxNoticeSenderChars || !yol::utf8_error(sender).empty())
        return yol::unexpected("notice sender must be 1 to " + std::to_string(kMaxNoticeSenderChars) +
                               " characters of valid UTF-8");
    const std::string who(sender);
    if (kind == "chat") return Notice{"chat:" + who, "New message from " + who, tab.value_or("chat")};
    if (kind == "vault") return Notice{"vault:" + who, who + " sent you a vault", tab.value_or("pair")};
    return yol::unexpected("unknown notice kind: " + std::string(kind));
}

bool notice_wanted(bool window_active, bool window_visible) { return !window_active || !window_visible; }

}  // namespace yol::app
