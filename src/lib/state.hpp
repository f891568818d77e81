// The two shared store holders. Each guards its store with a lock that carries a
// broken flag: a command that throws while holding it breaks it for good.
#pragma once

#include <filesystem>

#include "lib/guarded.hpp"
#include "yol/pairing/chat_store.hpp"
#include "yol/pairing/peer_store.hpp"

namespace yol::app {

struct PeerState {
    std::filesystem::path path;                     // full path of "peers.json"
    Guarded<yol::pairing::PeerStore> store;         // "peer store mutex poisoned: {}"
};

struct ChatState {
    std::filesystem::path path;                     // full path of "chat-messages.json"
    Guarded<yol::pairing::ChatStore> store;         // "chat store mutex poisoned: {}"
};

}  // namespace yol::app
