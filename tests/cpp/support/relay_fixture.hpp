// Commands pointed at a scripted relay, and a paired peer with a real key.
#pragma once

#include <cstdint>
#include <string>

#include "support/app_fixture.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/wire.hpp"

namespace yol::test {

// Points the commands at a fake relay through the environment overrides.
struct RelayEnv {
    FakeRelay relay;
    ScopedEnv host{"YOL_RELAY_HOST", std::string("127.0.0.1")};
    ScopedEnv port{"YOL_RELAY_PORT", std::to_string(relay.endpoint().port())};
    ScopedEnv key{"YOL_RELAY_STATIC_PK_HEX", yol::hex_encode(relay.public_key())};
};

inline yol::relay::Bytes id_bytes(std::uint8_t first) {
    yol::relay::Bytes id(16);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// A paired peer with a real key, stored in the harness's peer store.
inline yol::Key32 add_peer(AppHarness& h, const std::string& static_pk_override = {}) {
    const auto kp = random_key_pair();
    yol::stores::StoredPeer p;
    p.id = yol::hex_encode(kp.public_key);
    p.name = "Bea";
    p.device = "phone";
    p.static_pk = static_pk_override.empty() ? yol::base64url_encode(kp.public_key) : static_pk_override;
    p.paired_at = p.last_seen_at = "2026-01-01T00:00:00.000000000Z";
    (void)h.peers.store.with([&](yol::stores::PeerStore& s) { s.upsert_peer(p); });
    return kp.public_key;
}

}  // namespace yol::test
