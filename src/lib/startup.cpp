/*
 * Brings the application up in dependency order and owns the threads it runs on. The directory
 * lock comes first, then both stores, the runtime and the App that refers to them; the online
 * parts start last, on a finished App. Each failure up to the stores ends the start with an error,
 * while a receiver or command door that did not open is only recorded in the result.
 */
#include "lib/startup.hpp"

#include <algorithm>

#include "lib/app_config.hpp"
#include "lib/command_door.hpp"
#include "lib/relay_access.hpp"
#include "yol/identity/os_keystore.hpp"
#include "yol/stores/json_file.hpp"

namespace fs = std::filesystem;

namespace yol::app {

std::variant<Stores, yol::Error> load_stores(const fs::path& data_dir) {
    fs::path peers_path = data_dir / std::string(kPeersFileName);
    auto peers_text = yol::stores::read_store_file(peers_path);
    // Two layers: the outer result fails when reading failed, the inner optional is empty when
    // there is no file, which gives an empty store below.
    if (!peers_text) {
        const auto e = yol::PairingError::io(peers_text.error().text, peers_text.error().code);
        return yol::make_error(e.code(), "peer store init: " + e.text());
    }
    auto peers = *peers_text ? yol::stores::PeerStore::parse(**peers_text)
                             : yol::Result<yol::stores::PeerStore, yol::PairingError>(yol::stores::PeerStore{});
    if (!peers) return yol::make_error(peers.error().code(), "peer store init: " + peers.error().text());

    fs::path chat_path = data_dir / std::string(kChatFileName);
    auto chats = yol::stores::ChatStore::load(chat_path);
    if (!chats) return yol::make_error(yol::ErrorCode::Damaged, "chat store init: " + chats.error());

    Stores s;
    // A file read as it is needs no rewrite until something in it changes.
    std::optional<yol::stores::PeerStore> on_disk;
    // Copied before the next line moves the store away. Stays empty when there was no file.
    if (*peers_text) on_disk = *peers;
    s.peers = std::make_unique<PeerState>(peers_path, std::move(*peers));
    s.peers->on_disk = std::move(on_disk);
    // The system keystore takes new identity keys when it answers; otherwise they stay in the file.
    s.peers->keystore = yol::identity::make_os_keystore();
    s.chats = std::make_unique<ChatState>(chat_path, std::move(*chats));
    s.chats->keys = yol::identity::make_os_chat_key_store();
    return s;
}

std::variant<Started, yol::Error> start_app(Shell& shell, std::optional<fs::path> data_dir, Online online,
                                            std::optional<HostPolls> polls) {
    if (!data_dir) {
        auto resolved = resolve_data_dir();
        if (auto* error = std::get_if<std::string>(&resolved))
            return yol::make_error(yol::ErrorCode::Io, std::move(*error));
        data_dir = std::get<fs::path>(std::move(resolved));
    }
    // Before any store is read: a second process would save its own view over the owner's.
    auto lock = yol::DirLock::acquire(*data_dir);
    if (!lock) return std::move(lock).error();
    auto loaded = load_stores(*data_dir);
    if (auto* error = std::get_if<yol::Error>(&loaded)) return std::move(*error);
    Started started;
    started.lock = std::move(*lock);
    started.stores = std::get<Stores>(std::move(loaded));
    started.runtime = std::make_unique<Runtime>();
    // The App gets references to the stores' heap objects, so moving Started to the caller leaves
    // them valid.
    started.app = std::make_unique<App>(shell, *started.stores.peers, *started.stores.chats, started.runtime->executor());
    // Set before anything below can start a delivery.
    apply_relay_backoff_env(started.app->delivery());
    if (online == Online::Yes) announce_relays_to_untold_peers(*started.app);
    if (online == Online::Yes) {
        started.receiver = started.app->delivery().start_receiver();
        if (auto door = open_command_door(*started.app, *data_dir); !door) started.door_error = std::move(door).error();
        started.sync = std::make_unique<OnlineSync>(*started.app, polls, links_from_env());
    }
    return started;
}

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
    // hardware_concurrency() may answer 0 when unknown, which the clamp turns into 2; a 16-core
    // machine gets 4. An explicit count is taken as it is.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            // A handler that throws must not take the whole pool (and the process) down.
            for (;;) {
                // The work guard keeps run() from returning while idle, so a normal return means
                // the context was stopped. After an exception run() may be entered again without a
                // restart, and the loop does so with the same thread.
                try {
                    ctx_.run();
                    return;
                } catch (...) {
                }
            }
        });
}

Runtime::~Runtime() { stop(); }

// Handlers still queued are dropped, not run. Must not be called from a pool thread, which would
// then join itself. Clearing the list makes a second call, such as the destructor's after an
// explicit stop, harmless.
void Runtime::stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace yol::app
