// The home relays the user chose: host, port and public key of each, in order (the first is
// where peers deliver, the others are fallbacks), kept in the data directory beside the other
// stores. Absent means "use what the build or the environment says".
// The file keeps the first relay in the single form an older reader knows, and the fallbacks,
// when there are any, in a "fallbacks" list such a reader passes over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/result.hpp"

namespace yol::stores {

inline constexpr std::string_view kRelaySettingFileName = "relay-settings.json";
inline constexpr std::string_view kRelaySettingSchema = "YOL-RELAY-SETTINGS-V1";
inline constexpr std::size_t kMaxRelayHostLen = 253;  // the longest DNS name
inline constexpr std::size_t kMaxHomeRelays = 3;

struct RelaySetting {
    std::string host;
    std::uint16_t port = 0;
    std::string public_key_hex;  // 64 lower-case hexadecimal characters

    bool operator==(const RelaySetting&) const = default;
};

// Checks the three values and normalises the key to lower case. Errors:
// "relay host is empty", "relay host contains a space or control character",
// "relay host is longer than 253 characters", "relay port must be 1 to 65535 (got {})",
// "relay public key must be 64 hexadecimal characters".
Result<RelaySetting, std::string> make_relay_setting(std::string_view host, std::uint64_t port,
                                                     std::string_view public_key_hex);

// One to kMaxHomeRelays entries, first first.
using HomeRelaySettings = std::vector<RelaySetting>;

// nullopt when the file does not exist; otherwise one to three entries. Errors read
// "relay settings: {}".
Result<std::optional<HomeRelaySettings>, std::string> load_relay_settings(const std::filesystem::path& path);

// Whole-file replacement (0600, temporary file, fsync, rename); a list of one is written in
// exactly the single form. Errors read "relay settings: {}" (also for an empty or too long list).
Result<void, std::string> save_relay_settings(const std::filesystem::path& path, const HomeRelaySettings& relays);

// Removes the file; an absent file is no error.
Result<void, std::string> clear_relay_setting(const std::filesystem::path& path);

}  // namespace yol::stores
