// Which home relays are in force: the first relay's fields each from the environment when its
// variable is set, else from the setting in the data directory, else the built-in value; the
// fallbacks from the setting.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "relay_defaults.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// What every relay command answers while the key in force is all zeros.
inline constexpr std::string_view kNoRelayText = "No relay configured \u2014 set one in Settings";

enum class RelaySource { Environment, Setting, BuiltIn };
std::string_view source_text(RelaySource source);  // "environment", "setting", "built-in"

struct RelayInForce {
    std::vector<RelayEndpoint> relays;          // one to three; the first is where peers deliver
    RelaySource source = RelaySource::BuiltIn;  // the highest layer that supplied a field of the first

    const RelayEndpoint& first() const { return relays.front(); }
};

// The setting's file in the data directory.
std::filesystem::path relay_setting_path(const std::filesystem::path& data_dir);

// Errors are the setting file's own ("relay settings: {}").
yol::Result<RelayInForce, std::string> relay_in_force(const std::filesystem::path& setting_path);

// An all-zero key means no relay is configured.
bool relay_configured(const RelayEndpoint& endpoint);

}  // namespace yol::app
