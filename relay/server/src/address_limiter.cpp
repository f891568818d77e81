/*
 * Limits how many connections an address may hold and how fast it may connect and deliver. A
 * caller turns the address into a key with key_of, asks try_connect, matches each Admit::Yes with
 * one disconnect, and asks try_deliver per envelope. Rates are token buckets topped up from
 * elapsed time whenever an entry is touched. One mutex guards both maps, and the helpers that take
 * an Entry or return one run with it held.
 */
#include "yol/relay/server/address_limiter.hpp"

#include <algorithm>

namespace yol::relay::server {

// An IPv6 address is reduced to its first 8 bytes, so hosts in one /64 share a key. An IPv4-mapped
// IPv6 address gets the same key as the plain IPv4 one.
AddressLimiter::Key AddressLimiter::key_of(const asio::ip::address& address) {
    Key key{};
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        const auto bytes = address.to_v6().to_bytes();
        // The leading version byte keeps IPv4 and IPv6 keys apart even when the bytes after it
        // match.
        key[0] = 6;
        std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
        return key;
    }
    const auto v4 = address.is_v4() ? address.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const auto bytes = v4.to_bytes();
    key[0] = 4;
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    return key;
}

AddressLimiter::Key AddressLimiter::prefix_of(const Key& key) {
    Key prefix = key;
    // The version byte, then 3 bytes of IPv4 or 6 of IPv6.
    const std::size_t kept = key[0] == 6 ? 1 + 6 : 1 + 3;
    std::fill(prefix.begin() + static_cast<std::ptrdiff_t>(kept), prefix.end(), std::uint8_t{0});
    return prefix;
}

// With a burst of 10 and a rate of 2 per second, 4 tokens become 7 after 1.5 seconds, and 10, not
// 14, after 5.
void AddressLimiter::refill(Entry& e, Clock::time_point now) const {
    const double secs = std::chrono::duration<double>(now - e.refilled).count();
    // Callers read the clock before taking the lock, so an older time can arrive late. Keeping the
    // stamp avoids crediting the same span twice.
    if (secs <= 0) return;
    e.connects = std::min(limits_.connection_burst, e.connects + secs * limits_.connections_per_sec);
    e.deliveries = std::min(limits_.delivery_burst, e.deliveries + secs * limits_.deliveries_per_sec);
    e.bytes = std::min(limits_.byte_burst, e.bytes + secs * limits_.bytes_per_sec);
    e.refilled = now;
}

AddressLimiter::Entry& AddressLimiter::entry(const Key& key, Clock::time_point now) {
    auto [it, added] = entries_.try_emplace(key);
    if (added) {
        it->second.connects = limits_.connection_burst;
        it->second.deliveries = limits_.delivery_burst;
        it->second.bytes = limits_.byte_burst;
        it->second.refilled = now;
    }
    return it->second;
}

// Such an entry equals the one entry() would create, so erasing it gives nobody extra allowance.
bool AddressLimiter::idle(const Entry& e) const {
    return e.connections == 0 && e.connects >= limits_.connection_burst && e.deliveries >= limits_.delivery_burst &&
           e.bytes >= limits_.byte_burst;
}

AddressLimiter::Admit AddressLimiter::try_connect(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(key, now);
    refill(e, now);
    // Both caps and the token are checked before anything is charged, so a refusal costs no token
    // and changes no count.
    if (e.connections >= limits_.max_connections) return Admit::TooManyOpen;
    const Key prefix = prefix_of(key);
    if (const auto held = prefix_connections_.find(prefix);
        held != prefix_connections_.end() && held->second >= limits_.max_prefix_connections)
        return Admit::PrefixFull;
    if (e.connects < 1) return Admit::TooFast;
    e.connects -= 1;
    ++e.connections;
    ++prefix_connections_[prefix];
    return Admit::Yes;
}

void AddressLimiter::disconnect(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // Ignoring an unknown key or a zero count keeps the counter from wrapping below zero.
    if (it == entries_.end() || it->second.connections == 0) return;
    --it->second.connections;
    if (auto p = prefix_connections_.find(prefix_of(key)); p != prefix_connections_.end() && --p->second == 0)
        prefix_connections_.erase(p);
    // Refilling comes first, or idle() would judge stale buckets.
    refill(it->second, Clock::now());
    if (idle(it->second)) entries_.erase(it);
}

bool AddressLimiter::try_deliver(const Key& key, std::size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(key, now);
    refill(e, now);
    // An envelope larger than the whole byte budget costs the whole budget, so it can pass.
    const double cost = std::min(static_cast<double>(bytes), limits_.byte_burst);
    if (e.deliveries < 1 || e.bytes < cost) return false;
    e.deliveries -= 1;
    e.bytes -= cost;
    return true;
}

// Drops entries that disconnect could not: those with buckets still part empty then, or that never
// held a connection.
void AddressLimiter::sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        refill(it->second, now);
        it = idle(it->second) ? entries_.erase(it) : std::next(it);
    }
}

std::size_t AddressLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace yol::relay::server
