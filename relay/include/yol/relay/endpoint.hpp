// Where a relay is and which static key it must prove: what a device keeps of each relay it
// uses, and what a client connects to once the host is resolved.
#pragma once

#include <cstdint>
#include <string>

namespace yol::relay {

struct RelayEndpoint {
    std::string host;
    std::uint16_t port = 7892;
    std::string static_pk_hex;  // 64 hexadecimal characters

    bool operator==(const RelayEndpoint&) const = default;
};

// "host:port", for people and for records (the key is left out: one relay, one address).
inline std::string where(const RelayEndpoint& relay) { return relay.host + ":" + std::to_string(relay.port); }

}  // namespace yol::relay
