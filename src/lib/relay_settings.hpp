// Which relay endpoint is in force: each field from the environment when its variable is set,
// else from the setting in the data directory, else the built-in value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "yol/base/result.hpp"
#include "relay_defaults.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// What every relay command answers while the key in force is all zeros.
inline constexpr std::string_view kNoRelayText = "No relay configured \u2014 set one in Settings";

enum class RelaySource { Environment, Setting, BuiltIn };
std::string_view source_text(RelaySource source);  // "environment", "setting", "built-in"

struct RelayInForce {
    RelayEndpoint endpoint;
    RelaySource source = RelaySource::BuiltIn;  // the highest layer that supplied a field
};

// The setting's file in the data directory.
std::filesystem::path relay_setting_path(const std::filesystem::path& data_dir);

// Errors are the setting file's own ("relay settings: {}").
yol::Result<RelayInForce, std::string> relay_in_force(const std::filesystem::path& setting_path);

// An all-zero key means no relay is configured.
bool relay_configured(const RelayEndpoint& endpoint);

}  // namespace yol::app
