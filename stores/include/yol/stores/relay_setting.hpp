// The relay endpoint the user chose: host, port and the relay's public key, kept in the data
// directory beside the other stores. Absent means "use what the build or the environment says".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/result.hpp"

namespace yol::stores {

inline constexpr std::string_view kRelaySettingFileName = "relay-settings.json";
inline constexpr std::string_view kRelaySettingSchema = "YOL-RELAY-SETTINGS-V1";
inline constexpr std::size_t kMaxRelayHostLen = 253;  // the longest DNS name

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

// nullopt when the file does not exist. Errors read "relay settings: {}".
Result<std::optional<RelaySetting>, std::string> load_relay_setting(const std::filesystem::path& path);

// Whole-file replacement (0600, temporary file, fsync, rename). Errors read "relay settings: {}".
Result<void, std::string> save_relay_setting(const std::filesystem::path& path, const RelaySetting& setting);

// Removes the file; an absent file is no error.
Result<void, std::string> clear_relay_setting(const std::filesystem::path& path);

}  // namespace yol::stores
