// "Remember on this device" for a chat: the conversation key (never the phrase) kept in
// the desktop keystore under the own identity and the peer, so the chat opens after a
// restart. The page offers it only when chat_keystore_available says a keystore answers.
#include <sodium.h>

#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "lib/wipe.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

struct WipedKey {
    Key32 key{};
    ~WipedKey() { sodium_memzero(key.data(), key.size()); }
};

// The own public key hex and the checked peer id: a key is only kept for a paired peer.
yol::Result<std::string, std::string> own_hex_for(App& app, const std::string& peer_id) {
    auto snap = snapshot(app.peers());
    if (!snap) return unexpected(std::move(snap).error());
    if (snap->own_identity) sodium_memzero(snap->own_identity->secret.data(), snap->own_identity->secret.size());
    if (!snap->find_peer(peer_id)) return unexpected("peer not found: " + peer_id);
    if (!snap->own_identity) return unexpected(std::string("no identity yet — pair a device first"));
    auto pub = yol::base64url_decode(snap->own_identity->public_key);
    if (!pub) return unexpected("decode own_identity.public: " + pub.error());
    return yol::hex_encode(*pub);
}

asio::awaitable<CommandResult> chat_keystore_available(App& app, const Args&) {
    co_return CommandResult::success(app.chats().keys->available());
}

asio::awaitable<CommandResult> chat_remember_key(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    WipedText key_hex{args.required<std::string>("keyHex")};
    WipedKey key;
    if (key_hex.text.size() != 2 * kKeyLen || yol::hex_decode_into(key_hex.text, key.key).has_value())
        co_return CommandResult::failure("chat key must be 64 hex characters");
    auto own = own_hex_for(app, peer_id);
    if (!own) co_return CommandResult::failure(std::move(own).error());
    if (auto put = app.chats().keys->put(*own, peer_id, key.key); !put)
        co_return CommandResult::failure(std::move(put).error());
    co_return CommandResult::success(nullptr);
}

// The kept key as hex, or null when none is kept for this peer.
asio::awaitable<CommandResult> chat_recall_key(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    auto own = own_hex_for(app, peer_id);
    if (!own) co_return CommandResult::failure(std::move(own).error());
    auto got = app.chats().keys->get(*own, peer_id);
    if (!got) co_return CommandResult::failure(std::move(got).error());
    if (!*got) co_return CommandResult::success(nullptr);
    WipedKey key{**got};
    sodium_memzero(got->value().data(), got->value().size());
    WipedText hex{yol::hex_encode(key.key)};
    co_return CommandResult::success(hex.text);
}

// Also for a peer that is no longer paired: forgetting must always be possible.
asio::awaitable<CommandResult> chat_forget_key(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    auto snap = snapshot(app.peers());
    if (!snap) co_return CommandResult::failure(std::move(snap).error());
    if (snap->own_identity) sodium_memzero(snap->own_identity->secret.data(), snap->own_identity->secret.size());
    if (!snap->own_identity) co_return CommandResult::success(nullptr);
    auto pub = yol::base64url_decode(snap->own_identity->public_key);
    if (!pub) co_return CommandResult::failure("decode own_identity.public: " + pub.error());
    if (auto gone = app.chats().keys->remove(yol::hex_encode(*pub), peer_id); !gone)
        co_return CommandResult::failure(std::move(gone).error());
    co_return CommandResult::success(nullptr);
}

}  // namespace

void register_chat_key_commands(CommandTable& table) {
    table.add("chat_keystore_available", chat_keystore_available);
    table.add("chat_remember_key", chat_remember_key);
    table.add("chat_recall_key", chat_recall_key);
    table.add("chat_forget_key", chat_forget_key);
}

}  // namespace yol::app
