/*
 * Settles the port this device listens on for paired devices and trades addresses with a peer. The
 * port is saved in the data directory and reused, so addresses told earlier stay valid across
 * runs. After the identity swap each side tells its addresses and relays; merge_peer_addrs
 * combines what was told with the address the connection came from, and learn_peer_addrs updates a
 * peer that is already stored.
 */
#include "yol/delivery/peer_addrs.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "yol/delivery/local_addrs.hpp"
#include "yol/delivery/service.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/socket_addr.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/message_io.hpp"

namespace yol::delivery {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;

// A port no other listener holds right now, on the address the receiver binds.
std::optional<std::uint16_t> free_port() {
    // Binding to port 0 makes the system assign a free one. The acceptor closes on return, so the
    // number is not reserved afterwards.
    asio::io_context ctx;
    asio::error_code ec;
    auto forced = advertise_override();
    const asio::ip::address bind_address =
        forced && *forced ? **forced : asio::ip::address(asio::ip::address_v4::any());
    asio::ip::tcp::acceptor a(ctx);
    const asio::ip::tcp::endpoint at(bind_address, 0);
    a.open(at.protocol(), ec);
    if (!ec) a.bind(at, ec);
    if (ec) return std::nullopt;
    const auto local = a.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.port();
}

}  // namespace

std::optional<std::uint16_t> load_direct_port(const std::filesystem::path& data_dir) {
    auto raw = yol::read_file_bytes(data_dir / kDirectPortFile);
    if (!raw) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is no object and so counts as
    // no saved port.
    const Json j = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    const auto port = j.find("port");
    // The unsigned test turns away -1, 80.5 and "80" alike.
    if (port == j.end() || !port->is_number_unsigned()) return std::nullopt;
    const auto v = port->get<std::uint64_t>();
    // Checked at 64 bits before narrowing: 65616 would otherwise turn into port 80.
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

yol::Result<void, std::string> save_direct_port(const std::filesystem::path& data_dir, std::uint16_t port) {
    Json j = Json::object();
    j["port"] = port;
    // This call returns a value on failure, the reverse of the Result types around it.
    if (auto failed = yol::write_file_atomic(data_dir / kDirectPortFile, j.dump(2)))
        return yol::unexpected("direct port: " + failed->os_text);
    return {};
}

yol::Result<std::uint16_t, std::string> ensure_direct_port(Service& service) {
    const auto& data_dir = service.data_dir();
    if (auto kept = load_direct_port(data_dir)) return *kept;
    // A running receiver settles the port; a freshly picked one would send peers to a port where
    // it does not listen.
    auto port = service.running_port();
    if (!port) port = free_port();
    if (!port) return yol::unexpected(std::string("direct port: no free port"));
    // An unsaved port is an error, because the next run could pick another and the told addresses
    // would lead nowhere.
    if (auto saved = save_direct_port(data_dir, *port); !saved) return yol::unexpected(std::move(saved).error());
    return *port;
}

std::vector<std::string> own_listen_addrs(Service& service) {
    auto port = ensure_direct_port(service);
    // An empty list makes swap_after_identities skip the address message; pairing goes on without
    // it.
    if (!port) return {};
    return local_ipv4_addrs(*port);
}

std::vector<std::string> merge_peer_addrs(const std::optional<asio::ip::address>& seen,
                                          const std::vector<std::string>& told) {
    std::vector<asio::ip::tcp::endpoint> usable;
    for (const auto& text : told) {
        auto endpoint = yol::parse_socket_addr(text);
        // Port 0, the unspecified address and multicast groups cannot be connected to, so they are
        // dropped rather than stored.
        if (!endpoint || endpoint->port() == 0 || endpoint->address().is_unspecified() ||
            endpoint->address().is_multicast())
            continue;
        usable.push_back(*endpoint);
    }
    std::vector<std::string> out;
    auto add = [&](const asio::ip::tcp::endpoint& e) {
        const std::string text = yol::format_socket_addr(e);
        // Duplicates are compared as formatted text, and entries past the limit are dropped, so
        // the order of the calls below is the order of preference.
        if (out.size() < kMaxPeerAddrs && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    };
    if (seen && !seen->is_unspecified()) {
        // An IPv4 peer on a dual-stack socket shows up as a mapped IPv6 address. Turning it back
        // lets it match the told IPv4 form.
        const auto where = seen->is_v6() && seen->to_v6().is_v4_mapped()
                               ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, seen->to_v6()))
                               : *seen;
        // The seen address is paired with the told ports, since the connection's own source port
        // is not one the peer listens on. Told ports 4000 and 5000 give two entries here, ahead of
        // the told addresses.
        for (const auto& e : usable) add({where, e.port()});
    }
    for (const auto& e : usable) add(e);
    return out;
}

yol::Result<bool, std::string> learn_peer_addrs(app::PeerState& peers, const std::string& peer_id,
                                                std::vector<std::string> addrs) {
    // An empty list leaves the stored addresses and the last-seen time untouched.
    if (addrs.empty()) return false;
    return app::change_then_save(peers, [&](yol::stores::PeerStore& s) {
        auto* peer = s.find_peer(peer_id);
        if (!peer) return false;
        peer->last_seen_at = yol::now_iso();
        peer->last_addrs = std::move(addrs);
        return true;
    });
}

asio::awaitable<ToldAfterIdentities> swap_after_identities(noise::SecureChannel& channel, std::vector<std::string> mine,
                                                           pairing::Relays relays) {
    // Addresses first: an older peer reads one message, and that one it knows.
    if (!mine.empty()) {
        const pp::YolMessage told = pp::ListenAddrs{std::move(mine)};
        auto send = pp::send_message(channel, told);
        // An older peer may have closed already; it simply learns nothing.
        (void)co_await std::move(send);
    }
    const pp::YolMessage told = std::move(relays);
    auto send = pp::send_message(channel, told);
    (void)co_await std::move(send);
    // The channel ends here either way: a watchdog bounds the wait by shutting it down.
    ToldAfterIdentities theirs;
    auto executor = co_await asio::this_coro::executor;
    auto watchdog = std::make_shared<noise::SocketWatchdog>(executor, channel.socket().native_handle());
    // Armed once for the whole loop, so the limit covers both messages together, not each one.
    watchdog->arm(kListenAddrsWait, "no addresses");
    // Takes one message of each kind; a repeat or another kind ends the loop. If the peer sends
    // addresses and then closes, the second read fails and the addresses are still returned.
    for (int i = 0; i < 2; ++i) {
        auto recv = pp::recv_message(channel);
        auto got = co_await std::move(recv);
        if (!got) break;
        if (auto* addrs = std::get_if<pp::ListenAddrs>(&*got); addrs && !theirs.addrs) theirs.addrs = std::move(addrs->addrs);
        else if (auto* r = std::get_if<pp::Relays>(&*got); r && !theirs.relays) theirs.relays = std::move(*r);
        else break;
        if (theirs.relays) break;  // told last
    }
    // Disarmed before returning, so it cannot act later on a handle the caller may have closed.
    watchdog->disarm();
    co_return theirs;
}

}  // namespace yol::delivery
