/*
 * Layers the home relays in force: the loaded setting, or the built-in relay when there is none,
 * then the environment over the first entry alone. A setting that fails to load ends the call
 * before the environment is looked at.
 */
#include "lib/relay_settings.hpp"

#include <algorithm>

#include "yol/stores/relay_setting.hpp"

namespace yol::app {

std::string_view source_text(RelaySource source) {
    switch (source) {
        case RelaySource::Environment: return "environment";
        case RelaySource::Setting: return "setting";
        case RelaySource::BuiltIn: break;
    }
    return "built-in";
}

std::filesystem::path relay_setting_path(const std::filesystem::path& data_dir) {
    return data_dir / std::string(yol::stores::kRelaySettingFileName);
}

yol::Result<RelayInForce, std::string> relay_in_force(const std::filesystem::path& setting_path) {
    auto setting = yol::stores::load_relay_settings(setting_path);
    if (!setting) return yol::unexpected(std::move(setting).error());
    RelayInForce out;
    if (*setting) {
        for (const auto& relay : **setting) out.relays.push_back(RelayEndpoint{relay.host, relay.port, relay.public_key_hex});
        out.source = RelaySource::Setting;
    } else {
        out.relays.push_back(built_in_relay_endpoint());
    }
    // Needs a non-empty list. One overridden field is enough: a port from the environment with a
    // host from the setting still reports Environment.
    if (apply_relay_env(out.relays.front())) out.source = RelaySource::Environment;
    return out;
}

bool relay_configured(const RelayEndpoint& endpoint) {
    const auto& key = endpoint.static_pk_hex;
    // An empty or short key counts as configured here; decode_relay_static_pk rejects it.
    return !(key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) { return c == '0'; }));
}

}  // namespace yol::app
