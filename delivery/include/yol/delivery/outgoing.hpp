// A vault on its way to a paired peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yol::delivery {

struct Outgoing {
    std::string peer_id;
    std::vector<std::uint8_t> vault;
    std::string filename;
    std::optional<std::string> note;
    std::uint64_t timestamp = 0;  // one clock reading for both ways, so they describe one vault
};

}  // namespace yol::delivery
