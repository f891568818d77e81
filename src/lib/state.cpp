/*
 * Reads and saves the shared stores, with every access going through the store's guard. Saving
 * runs inside the guard too, so no other guarded change can land halfway through a write.
 */
#include "lib/state.hpp"

namespace yol::app {

using pairing::unexpected;

pairing::Result<pairing::PeerStore, std::string> snapshot(PeerState& peers) {
    return peers.store.with([](pairing::PeerStore& s) { return s; });
}

pairing::Result<void, std::string> save_peer_store(PeerState& peers) {
    auto saved = peers.store.with([&](pairing::PeerStore& s) { return s.save(peers.path); });
    // The outer result fails when the guard refused access, the inner one when the save itself
    // failed.
    if (!saved) return unexpected(std::move(saved).error());
    if (!*saved) return unexpected(saved->error().text());
    return {};
}

pairing::Result<void, std::string> save_chat_store(ChatState& chats) {
    auto saved = chats.store.with([&](pairing::ChatStore& s) { return s.save(chats.path); });
    if (!saved) return unexpected(std::move(saved).error());
    if (!*saved) return unexpected(saved->error());
    return {};
}

pairing::Result<void, std::string> record_backup(PeerState& peers, std::string at_iso) {
    auto set = peers.store.with([&](pairing::PeerStore& s) { s.last_backup_at = std::move(at_iso); });
    if (!set) return unexpected(std::move(set).error());
    // Takes the guard a second time; if this save fails, the new time stays in memory.
    return save_peer_store(peers);
}

}  // namespace yol::app
