// The two shared store holders. Each guards its store with a lock that carries a
// broken flag: a command that throws while holding it breaks it for good.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "yol/app/guarded.hpp"
#include "yol/stores/chat_store.hpp"
#include "yol/identity/chat_keys.hpp"
#include "yol/identity/identity.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::app {

// The own key pair once read: a keystore read may be slow or prompt, and every accepted
// connection (a stranger's too) needs the key. Held for the run, wiped when it goes.
class OwnKeyCache {
public:
    // The pair of the identity whose public text is `public_text`: the one held, else `load()`'s
    // (kept when it succeeds). One load at a time, so racing callers read the keystore once.
    template <class Load>
    auto get(const std::string& public_text, Load&& load) -> decltype(load()) {
        std::lock_guard lock(mutex_);
        if (pair_ && public_text_ == public_text) return *pair_;
        auto loaded = load();
        if (loaded) remember(public_text, *loaded);
        return loaded;
    }

    void put(const std::string& public_text, const yol::KeyPair& pair) {
        std::lock_guard lock(mutex_);
        remember(public_text, pair);
    }

private:
    void remember(const std::string& public_text, const yol::KeyPair& pair) {
        public_text_ = public_text;
        pair_ = pair;
    }

    std::mutex mutex_;
    std::string public_text_;
    std::optional<yol::KeyPair> pair_;
};

struct PeerState {
    PeerState(std::filesystem::path p, yol::stores::PeerStore s)
        : path(std::move(p)), store("peer store mutex poisoned", std::move(s)) {}

    std::filesystem::path path;                     // full path of "peers.json"
    Guarded<yol::stores::PeerStore> store;         // "peer store mutex poisoned: {}"
    // Where the identity's secret key may live. Start-up installs the desktop keystore;
    // the default keeps keys in the file (tests never touch a real keyring).
    std::shared_ptr<yol::identity::Keystore> keystore = std::make_shared<yol::identity::NoKeystore>();
    OwnKeyCache own_key;
    // What the file holds, as this process last loaded or wrote it (nothing known: none), so a
    // save of an unchanged store writes nothing. Touched only under the store's lock.
    std::optional<yol::stores::PeerStore> on_disk;
};

struct ChatState {
    ChatState(std::filesystem::path p, yol::stores::ChatStore s)
        : path(std::move(p)), store("chat store mutex poisoned", std::move(s)) {}

    std::filesystem::path path;                     // full path of "chat-messages.json"
    Guarded<yol::stores::ChatStore> store;         // "chat store mutex poisoned: {}"
    // Chat keys the user asked this device to remember. Start-up installs the desktop
    // keystore; the default remembers nothing (tests never touch a real keyring).
    std::shared_ptr<yol::identity::ChatKeyStore> keys = std::make_shared<yol::identity::NoChatKeyStore>();
};

// The operations every store-changing command shares. Errors are the texts commands
// answer with: the broken-lock text, or the save error's display text.

// Takes the lock, copies the whole store, releases the lock.
yol::Result<yol::stores::PeerStore, std::string> snapshot(PeerState& peers);
// Takes the lock and writes the whole store to its file, unless the file holds it already.
yol::Result<void, std::string> save_peer_store(PeerState& peers);
// The same with the lock held (`s` is the guarded store): writes only what changed.
yol::Result<void, yol::PairingError> write_peer_store(PeerState& peers, const yol::stores::PeerStore& s);
yol::Result<void, std::string> save_chat_store(ChatState& chats);
// Sets last_backup_at under the lock, then takes the lock again to save.
yol::Result<void, std::string> record_backup(PeerState& peers, std::string at_iso);

inline yol::Result<void, std::string> save_store(PeerState& peers) { return save_peer_store(peers); }
inline yol::Result<void, std::string> save_store(ChatState& chats) { return save_chat_store(chats); }

// Runs `change` on the store under its lock, releases the lock, then takes it again to save:
// the lock is never held across the file write. Returns what `change` returned; a change that
// returns false changed nothing, so nothing is saved.
template <class State, class Change>
auto change_then_save(State& state, Change&& change) -> decltype(state.store.with(change)) {
    auto changed = state.store.with(change);
    if (!changed) return changed;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(changed.value())>, bool>) {
        if (!changed.value()) return changed;
    }
    if (auto saved = save_store(state); !saved) return yol::unexpected(std::move(saved).error());
    return changed;
}

}  // namespace yol::app
