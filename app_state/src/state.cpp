#include "yol/app/state.hpp"

namespace yol::app {


yol::Result<yol::stores::PeerStore, std::string> snapshot(PeerState& peers) {
    return peers.store.with([](yol::stores::PeerStore& s) { return s; });
}

yol::Result<void, std::string> save_peer_store(PeerState& peers) {
    auto saved = peers.store.with([&](yol::stores::PeerStore& s) { return s.save(peers.path); });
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
    return change_then_save(peers, [&](yol::stores::PeerStore& s) { s.last_backup_at = std::move(at_iso); });
}

}  // namespace yol::app
