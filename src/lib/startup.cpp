#include "lib/startup.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/app_config.hpp"

namespace fs = std::filesystem;

namespace yol::app {

std::variant<fs::path, std::string> resolve_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // Relative values are ignored, as the XDG rules ask.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::string("app_data_dir: neither XDG_DATA_HOME nor HOME is set");
        base = fs::path(home) / ".local" / "share";
    }
    return base / std::string(kAppIdentifier);
}

std::variant<Stores, std::string> load_stores(const fs::path& data_dir) {
    fs::path peers_path = data_dir / std::string(kPeersFileName);
    auto peers = yol::stores::PeerStore::load(peers_path);
    if (!peers) return "peer store init: " + peers.error().text();

    fs::path chat_path = data_dir / std::string(kChatFileName);
    auto chats = yol::stores::ChatStore::load(chat_path);
    if (!chats) return "chat store init: " + chats.error();

    Stores s;
    s.peers = std::make_unique<PeerState>(peers_path, std::move(*peers));
    // The desktop keystore takes new identity keys when it answers; otherwise they stay in the file.
    s.peers->keystore = yol::identity::make_secret_service_keystore();
    s.chats = std::make_unique<ChatState>(chat_path, std::move(*chats));
    s.chats->keys = yol::identity::make_secret_service_chat_key_store();
    return s;
}

std::variant<Started, std::string> start_app(Shell& shell, std::optional<fs::path> data_dir, Online online) {
    if (!data_dir) {
        auto resolved = resolve_data_dir();
        if (auto* error = std::get_if<std::string>(&resolved)) return std::move(*error);
        data_dir = std::get<fs::path>(std::move(resolved));
    }
    auto loaded = load_stores(*data_dir);
    if (auto* error = std::get_if<std::string>(&loaded)) return std::move(*error);
    Started started;
    started.stores = std::get<Stores>(std::move(loaded));
    started.runtime = std::make_unique<Runtime>();
    started.app = std::make_unique<App>(shell, *started.stores.peers, *started.stores.chats, started.runtime->executor());
    if (online == Online::Yes) started.receiver = started.app->delivery().start_receiver();
    return started;
}

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            // A handler that throws must not take the whole pool (and the process) down.
            for (;;) {
                try {
                    ctx_.run();
                    return;
                } catch (...) {
                }
            }
        });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace yol::app
