/*
 * Holds the state that delivery work shares: the peer and chat stores, the inbox, the executor and
 * callbacks, and small records each guarded by a mutex of its own.
 */
#include "yol/delivery/service.hpp"

#include <utility>

#include "yol/delivery/direct_receiver.hpp"

namespace yol::delivery {

// The inbox is built from the member data_dir_, since the parameter has been moved from; data_dir_
// must therefore stay declared before inbox_.
Service::Service(std::filesystem::path data_dir, app::PeerState& peers, app::ChatState& chats,
                 asio::any_io_executor pool, EmitEvent emit, SpawnTask spawn)
    : data_dir_(std::move(data_dir)),
      peers_(peers),
      chats_(chats),
      inbox_(data_dir_),
      pool_(std::move(pool)),
      emit_(std::move(emit)),
      spawn_(std::move(spawn)) {}

yol::Result<std::uint16_t, std::string> Service::start_receiver() { return start_direct_receiver(*this); }

PublishedSenders& Service::published_senders(const relay::RelayEndpoint& relay) {
    std::lock_guard lock(published_mutex_);
    // Map nodes stay put: the reference outlives the lock.
    return published_senders_[relay_key(relay)];
}

// True only when the key differs from the last one noted: a, a, b, a gives true, false, true,
// true.
bool Service::note_no_room(const std::string& key) {
    std::lock_guard lock(no_room_mutex_);
    if (key == last_no_room_) return false;
    last_no_room_ = key;
    return true;
}

std::optional<std::uint16_t> Service::running_port() const {
    std::lock_guard lock(port_mutex_);
    return running_port_;
}

void Service::note_running_port(std::uint16_t port) {
    std::lock_guard lock(port_mutex_);
    running_port_ = port;
}

}  // namespace yol::delivery
