// What one source address may take from the relay: a share of the connection limit, a budget
// of new connections (each costs the relay a handshake), and a budget of deliveries and
// delivery bytes (token buckets). IPv4 addresses count one by one;
// IPv6 addresses by their /64, which one subscriber usually holds whole. The network around an
// address (IPv4 /24, IPv6 /48) has a connection share of its own, so that one holder of many
// neighbouring addresses cannot take the whole relay.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include <asio/ip/address.hpp>

namespace yol::relay::server {

struct AddressLimits {
    std::size_t max_connections = 64;
    std::size_t max_prefix_connections = 256;
    double connections_per_sec = 30;
    double connection_burst = 120;
    double deliveries_per_sec = 10;
    double delivery_burst = 100;
    double bytes_per_sec = 1024 * 1024;
    double byte_burst = 16 * 1024 * 1024;
};

class AddressLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // The IP version, then the IPv4 address or the IPv6 /64; IPv4-mapped IPv6 counts as IPv4.
    using Key = std::array<std::uint8_t, 9>;

    explicit AddressLimiter(AddressLimits limits) : limits_(limits) {}

    static Key key_of(const asio::ip::address& address);
    // The address's network: an IPv4 /24 or an IPv6 /48.
    static Key prefix_of(const Key& key);

    enum class Admit { Yes, TooManyOpen, PrefixFull, TooFast };
    // Takes a connection slot, unless the address or its network already holds its share, or
    // the address opens connections faster than its budget allows.
    Admit try_connect(const Key& key, Clock::time_point now = Clock::now());
    void disconnect(const Key& key);
    // Charges one delivery of `bytes`; false, and nothing charged, when the budget is spent.
    bool try_deliver(const Key& key, std::size_t bytes, Clock::time_point now = Clock::now());
    // Forgets addresses with no connection whose budget has grown back whole.
    void sweep(Clock::time_point now = Clock::now());
    std::size_t tracked() const;
    const AddressLimits& limits() const { return limits_; }

private:
    struct Entry {
        std::size_t connections = 0;
        double connects = 0;
        double deliveries = 0;
        double bytes = 0;
        Clock::time_point refilled{};
    };
    Entry& entry(const Key& key, Clock::time_point now);
    void refill(Entry& e, Clock::time_point now) const;
    bool idle(const Entry& e) const;

    const AddressLimits limits_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::map<Key, std::size_t> prefix_connections_;
};

}  // namespace yol::relay::server
