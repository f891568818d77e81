// The application messages peers exchange over a secure channel, one CBOR map each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"

namespace yol::pairing {

struct VaultTransfer {
    std::string filename;
    std::vector<std::uint8_t> vault_bytes;
    std::optional<std::string> note;
    std::uint64_t timestamp = 0;  // sender's clock, ms since the epoch
};
struct Identity {
    std::string name;
    std::string device;
};
struct Ping {};
struct Pong {};
// Where the sender listens for its paired peers ("host:port" texts). Optional: sent after the
// identities of a pairing and at the start of a direct connection; a peer that does not know
// it never reads that far, so older peers still pair and receive.
struct ListenAddrs {
    std::vector<std::string> addrs;
};
// The receiver's answer to a VaultTransfer: the vault is stored in its inbox.
struct VaultReceived {
    std::uint64_t size = 0;  // vault bytes stored
};

// A relay the sender asks to be reached through.
struct RelayEntry {
    std::string host;
    std::uint16_t port = 0;
    Key32 public_key{};

    bool operator==(const RelayEntry&) const = default;
};
inline constexpr std::size_t kMaxRelayEntries = 3;
// The sender's relays, first choice first, and whether it opens relay payloads sealed with the
// pair key. Optional: a peer that does not know it ends the connection on it, so it is sent only
// where that harms nothing (see the pairing exchange and the direct sender).
struct Relays {
    std::vector<RelayEntry> relays;
    bool reads_sealed = false;

    bool operator==(const Relays&) const = default;
};

// The sender removed the pairing ("unpair-v1", no fields). Optional like Relays: sent only to
// a peer that told its relays, as the last message of a connection.
struct Unpair {
    bool operator==(const Unpair&) const = default;
};

using YolMessage = std::variant<VaultTransfer, Identity, Ping, Pong, ListenAddrs, VaultReceived, Relays, Unpair>;

std::vector<std::uint8_t> encode_message(const YolMessage& message);
// Cbor errors with detail "decode: {reason}".
Result<YolMessage, PairingError> decode_message(std::span<const std::uint8_t> body);
// Variant name and fields, for "expected Identity, got {}".
std::string display_message(const YolMessage& message);

}  // namespace yol::pairing
