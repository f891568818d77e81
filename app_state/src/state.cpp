/*
 * Copies the shared stores and writes them to their files. Each save runs inside its store's lock,
 * so the store cannot change during the write and two saves cannot overlap. Results come nested:
 * the outer failure is a broken lock, the inner one the save's own.
 */
#include "yol/app/state.hpp"

namespace yol::app {


yol::Result<yol::stores::PeerStore, std::string> snapshot(PeerState& peers) {
    return peers.store.with([](yol::stores::PeerStore& s) { return s; });
}

yol::Result<void, yol::PairingError> write_peer_store(PeerState& peers, const yol::stores::PeerStore& s) {
    // Every relay connection and direct session passes here: an unchanged store leaves the
    // file (and its time stamp) alone.
    if (peers.on_disk && *peers.on_disk == s) return {};
    if (auto saved = s.save(peers.path); !saved) return saved;
    // Recorded only after a successful write, so a failed save is tried again instead of being
    // taken for unchanged.
    peers.on_disk = s;
    return {};
}

yol::Result<void, std::string> save_peer_store(PeerState& peers) {
    auto saved = peers.store.with([&](yol::stores::PeerStore& s) { return write_peer_store(peers, s); });
    if (!saved) return unexpected(std::move(saved).error());
    if (!*saved) return unexpected(saved->error().text());
    return {};
}

yol::Result<void, std::string> save_chat_store(ChatState& chats) {
    auto saved = chats.store.with([&](yol::stores::ChatStore& s) { return s.save(chats.path); });
    if (!saved) return unexpected(std::move(saved).error());
    if (!*saved) return unexpected(saved->error());
    return {};
}

yol::Result<void, std::string> record_backup(PeerState& peers, std::string at_iso) {
    // The change returns nothing, not false, so a save always follows.
    return change_then_save(peers, [&](yol::stores::PeerStore& s) { s.last_backup_at = std::move(at_iso); });
}

}  // namespace yol::app
