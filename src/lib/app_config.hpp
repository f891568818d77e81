// Build-time application configuration.
#pragma once

#include <string_view>

#include "yol/base/version.hpp"

namespace yol::app {

inline constexpr std::string_view kProductName = "YOL";
inline constexpr std::string_view kVersion = yol::kAppVersion;
inline constexpr std::string_view kAppIdentifier = "com.brightfold.yol";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "YOL";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 560;

// Served as a response header with every asset; the page repeats it in a meta element.
// connect-src names the bridge's own scheme; this host's bridge uses script messages,
// so no loopback origin is needed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; "
    "script-src 'self' 'wasm-unsafe-eval' blob: data:; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; "
    "connect-src 'self' ipc:; "
    "form-action 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'";

inline constexpr std::string_view kPeersFileName = "peers.json";
inline constexpr std::string_view kChatFileName = "chat-messages.json";

}  // namespace yol::app
