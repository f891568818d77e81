// Desktop notifications for arrivals: built from the kind and the sender's name only, so no
// message text can reach the desktop's notification list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

inline constexpr std::size_t kMaxNoticeSenderChars = 64;

// kind "chat" (a new chat message) or "vault" (an arriving vault); `tab`: the page tab a
// click opens, nullopt for the kind's own (chat: "chat", vault: "pair", where the inbox is).
// Errors: "unknown notice kind: {}", "unknown tab: {}", "notice sender must be …".
yol::Result<Notice, std::string> make_notice(std::string_view kind, std::string_view sender,
                                             const std::optional<std::string>& tab);

// Whether a notice goes to the desktop now: only while the window is not what the user looks at.
bool notice_wanted(bool window_active, bool window_visible);

}  // namespace yol::app
