/*
 * Turns pairing messages into CBOR maps and back, and renders them as readable text. A message is
 * a single map whose "type" entry holds a versioned tag: encoding writes it first, decoding looks
 * it up and picks the branch that reads the remaining entries. The reading helpers report failures
 * as plain strings, which decode_message wraps in a PairingError at the end. A new variant needs a
 * tag, a lambda in both visitors and a branch in read_message; the compiler notices only missing
 * lambdas.
 */
#include "yol/pairing/messages.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "yol/base/cbor.hpp"

namespace yol::pairing {

namespace {

// Encoder and decoder share these tags, so changing one cuts off peers that still send or expect
// the old text.
constexpr std::string_view kVaultTransferTag = "vault-transfer-v1";
constexpr std::string_view kIdentityTag = "identity-v1";
constexpr std::string_view kPingTag = "ping-v1";
constexpr std::string_view kPongTag = "pong-v1";
constexpr std::string_view kListenAddrsTag = "listen-addrs-v1";
constexpr std::string_view kVaultReceivedTag = "vault-received-v1";
constexpr std::string_view kRelaysTag = "relays-v1";
constexpr std::string_view kUnpairTag = "unpair-v1";
// A peer tells a handful of addresses at most; more is refused.
constexpr std::size_t kMaxListenAddrs = 8;

// Merges several lambdas into one callable, so std::visit picks the one matching the held
// alternative. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the bases from the lambdas in the braces, since their types have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Reason = std::string;

// field_error("port", "out of range") gives "field `port`: out of range".
std::string field_error(std::string_view key, const std::string& reason) {
    return "field `" + std::string(key) + "`: " + reason;
}

// A failed lookup passes on the map's own reason as it is; a value that can't be read as text gets
// the field name put in front. Empty text is accepted, so a caller that needs content checks for
// it, as read_relay_entry does for the host.
Result<std::string, Reason> required_text(const cbor::MapEntries& map, std::string_view key) {
    auto v = map.require(key);
    if (!v) return unexpected(std::move(v.error()));
    cbor::Reader r(*v);
    auto t = r.read_text();
    if (!t) return unexpected(field_error(key, t.error()));
    return t;
}

// Reports failures the same way as required_text. The full 64-bit range is let through, so a
// caller that stores the number in a narrower type must check it first.
Result<std::uint64_t, Reason> required_unsigned(const cbor::MapEntries& map, std::string_view key) {
    auto v = map.require(key);
    if (!v) return unexpected(std::move(v.error()));
    cbor::Reader r(*v);
    auto n = r.read_unsigned();
    if (!n) return unexpected(field_error(key, n.error()));
    return n;
}

// A byte string; also a text string (its UTF-8 bytes) or an array of integers 0..255.
Result<std::vector<std::uint8_t>, Reason> read_vault_bytes(cbor::Bytes value) {
    cbor::Reader r(value);
    // The peeked major type picks the reading call, which then starts at the same item. Reasons
    // leave here without a field name; read_message adds "vault_bytes".
    auto major = r.peek();
    if (!major) return unexpected(std::move(major.error()));
    if (*major == cbor::Major::Bytes) return r.read_bytes();
    if (*major == cbor::Major::Text) {
        auto t = r.read_text();
        if (!t) return unexpected(std::move(t.error()));
        // Takes the text byte for byte: "AB" becomes 0x41 0x42.
        return std::vector<std::uint8_t>(t->begin(), t->end());
    }
    if (*major != cbor::Major::Array)
        return unexpected(cbor::invalid_type(*major, "a byte string, a text string or an array of bytes"));
    return cbor::read_byte_array(r);
}

// CBOR true or false, alone.
Result<bool, Reason> read_flag(cbor::Bytes value) {
    // 0xF5 encodes true and 0xF4 false. The size test comes first so that an empty value is never
    // indexed, and it also refuses a flag followed by further bytes. Whatever fails here goes on
    // to peek, which only serves to word the error.
    if (value.size() == 1 && (value[0] == 0xF5 || value[0] == 0xF4)) return value[0] == 0xF5;
    cbor::Reader r(value);
    auto major = r.peek();
    if (!major) return unexpected(std::move(major.error()));
    return unexpected(cbor::invalid_type(*major, "a boolean"));
}

// Reads one element of the relay list from the reader shared with the loop in read_relays. The
// first bad field ends the reading, and the half-filled entry is dropped.
Result<RelayEntry, Reason> read_relay_entry(cbor::Reader& item) {
    auto map = cbor::read_map_entries(item);
    if (!map) return unexpected(std::move(map.error()));
    RelayEntry entry;
    auto host = required_text(*map, "host");
    if (!host) return unexpected(std::move(host.error()));
    if (host->empty()) return unexpected(field_error("host", "empty"));
    entry.host = std::move(*host);
    auto p = required_unsigned(*map, "port");
    if (!p) return unexpected(std::move(p.error()));
    // The range has to be checked before the cast, which keeps only the low 16 bits: 65536 would
    // turn into 0 and 65537 into port 1.
    if (*p == 0 || *p > 65535) return unexpected(field_error("port", "out of range"));
    entry.port = static_cast<std::uint16_t>(*p);
    auto key = map->require("public_key");
    if (!key) return unexpected(std::move(key.error()));
    cbor::Reader kr(*key);
    auto bytes = kr.read_bytes();
    if (!bytes) return unexpected(field_error("public_key", bytes.error()));
    // The copy below writes as many bytes as were received into a fixed-size array, so the lengths
    // must match first. Unlike vault_bytes, the key is accepted only as a byte string.
    if (bytes->size() != entry.public_key.size()) return unexpected(field_error("public_key", "not 32 bytes"));
    std::copy(bytes->begin(), bytes->end(), entry.public_key.begin());
    return entry;
}

// One bad relay refuses the whole message; a shortened list is never returned.
Result<YolMessage, Reason> read_relays(const cbor::MapEntries& map) {
    Relays m;
    auto list = map.require("relays");
    if (!list) return unexpected(std::move(list.error()));
    cbor::Reader r(*list);
    auto each = cbor::for_each_item(r, [&](cbor::Reader& item) -> Result<void, Reason> {
        // Tested before the element is parsed: a list of exactly kMaxRelayEntries passes, and one
        // more ends the reading without looking at its content.
        if (m.relays.size() == kMaxRelayEntries) return unexpected(std::string("too many relays"));
        auto entry = read_relay_entry(item);
        if (!entry) return unexpected(std::move(entry.error()));
        m.relays.push_back(std::move(*entry));
        return {};
    });
    if (!each) return unexpected(field_error("relays", each.error()));
    // The lookup has three outcomes: an error, an absent key or a value. An absent key leaves
    // reads_sealed at its default, while a present one must be true or false; null is refused.
    auto sealed = map.find("sealed");
    if (!sealed) return unexpected(std::move(sealed.error()));
    if (*sealed) {
        auto flag = read_flag(**sealed);
        if (!flag) return unexpected(field_error("sealed", flag.error()));
        m.reads_sealed = *flag;
    }
    return YolMessage{std::move(m)};
}

// Entries are looked up by key, so their order in the map doesn't matter. Each branch fills a
// local message and returns it only once every field has been read, which means a failure never
// yields a partly filled one. Within a branch the first field that fails decides the reason.
Result<YolMessage, Reason> read_message(std::span<const std::uint8_t> body) {
    auto map = cbor::read_single_map(body);
    if (!map) return unexpected(std::move(map.error()));
    auto tag = required_text(*map, "type");
    if (!tag) return unexpected(std::move(tag.error()));

    if (*tag == kVaultTransferTag) {
        VaultTransfer m;
        auto filename = required_text(*map, "filename");
        if (!filename) return unexpected(std::move(filename.error()));
        m.filename = std::move(*filename);

        auto vault = map->require("vault_bytes");
        if (!vault) return unexpected(std::move(vault.error()));
        auto bytes = read_vault_bytes(*vault);
        if (!bytes) return unexpected(field_error("vault_bytes", bytes.error()));
        m.vault_bytes = std::move(*bytes);

        // An absent key and an explicit null both leave the note unset. Empty text is different:
        // it gives a note that is present but empty.
        auto note = map->find("note");
        if (!note) return unexpected(std::move(note.error()));
        if (*note) {
            cbor::Reader r(**note);
            // When the value isn't null, the same reader goes on to read it as text, so a number
            // here fails with a reason naming "note".
            if (!r.take_null()) {
                auto t = r.read_text();
                if (!t) return unexpected(field_error("note", t.error()));
                m.note = std::move(*t);
            }
        }

        auto value = required_unsigned(*map, "timestamp");
        if (!value) return unexpected(std::move(value.error()));
        m.timestamp = *value;
        return YolMessage{std::move(m)};
    }
    if (*tag == kIdentityTag) {
        Identity m;
        auto name = required_text(*map, "name");
        if (!name) return unexpected(std::move(name.error()));
        auto device = required_text(*map, "device");
        if (!device) return unexpected(std::move(device.error()));
        m.name = std::move(*name);
        m.device = std::move(*device);
        return YolMessage{std::move(m)};
    }
    // Ping, pong and unpair carry nothing but the tag, so other entries in their maps are not
    // looked at here.
    if (*tag == kPingTag) return YolMessage{Ping{}};
    if (*tag == kPongTag) return YolMessage{Pong{}};
    if (*tag == kListenAddrsTag) {
        auto addrs = map->require("addrs");
        if (!addrs) return unexpected(std::move(addrs.error()));
        ListenAddrs m;
        cbor::Reader r(*addrs);
        auto each = cbor::for_each_item(r, [&](cbor::Reader& item) -> Result<void, Reason> {
            // Addresses are kept as plain text; nothing here checks that they parse. That happens
            // in connect_first, which skips the ones it can't use.
            auto t = item.read_text();
            if (!t) return unexpected(std::move(t.error()));
            // With a limit of 8, the eighth address is stored while the list holds 7, and a ninth
            // is refused together with the whole message.
            if (m.addrs.size() == kMaxListenAddrs) return unexpected(std::string("too many addresses"));
            m.addrs.push_back(std::move(*t));
            return {};
        });
        if (!each) return unexpected(field_error("addrs", each.error()));
        return YolMessage{std::move(m)};
    }
    if (*tag == kVaultReceivedTag) {
        auto value = required_unsigned(*map, "size");
        if (!value) return unexpected(std::move(value.error()));
        return YolMessage{VaultReceived{*value}};
    }
    if (*tag == kRelaysTag) return read_relays(*map);
    if (*tag == kUnpairTag) return YolMessage{Unpair{}};
    // An unknown tag is an error and not skipped, so a new kind of message fails on a peer that
    // lacks its branch. The list is written out by hand and must grow with the tags.
    return unexpected("unknown variant `" + *tag + "`, expected one of `" + std::string(kVaultTransferTag) + "`, `" +
                      std::string(kIdentityTag) + "`, `" + std::string(kPingTag) + "`, `" + std::string(kPongTag) +
                      "`, `" + std::string(kListenAddrsTag) + "`, `" + std::string(kVaultReceivedTag) + "`, `" +
                      std::string(kRelaysTag) + "`, `" + std::string(kUnpairTag) + "`");
}

// A quoted, escaped form of peer-supplied text for error messages.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test. The cast keeps 0xC3 at 195, so UTF-8 text goes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// The number given to map() must equal the key and value pairs written after it, so adding a field
// means raising it too. Keys must match those read_message looks up. No limits are checked here;
// send_message tests the finished size.
std::vector<std::uint8_t> encode_message(const YolMessage& message) {
    cbor::Writer w(128);
    std::visit(Overloaded{
                   [&](const VaultTransfer& m) {
                       w.map(5);
                       w.text("type");
                       w.text(kVaultTransferTag);
                       w.text("filename");
                       w.text(m.filename);
                       w.text("vault_bytes");
                       w.bytes(m.vault_bytes);
                       w.text("note");
                       // A missing note is written as null, which keeps the pair count at 5 in
                       // both cases.
                       if (m.note) w.text(*m.note);
                       else w.null();
                       w.text("timestamp");
                       w.unsigned_int(m.timestamp);
                   },
                   [&](const Identity& m) {
                       w.map(3);
                       w.text("type");
                       w.text(kIdentityTag);
                       w.text("name");
                       w.text(m.name);
                       w.text("device");
                       w.text(m.device);
                   },
                   [&](const Ping&) {
                       w.map(1);
                       w.text("type");
                       w.text(kPingTag);
                   },
                   [&](const Pong&) {
                       w.map(1);
                       w.text("type");
                       w.text(kPongTag);
                   },
                   [&](const ListenAddrs& m) {
                       w.map(2);
                       w.text("type");
                       w.text(kListenAddrsTag);
                       w.text("addrs");
                       // read_message accepts at most kMaxListenAddrs entries, so a caller must
                       // stay within that for the peer to take the message.
                       w.array(m.addrs.size());
                       for (const auto& a : m.addrs) w.text(a);
                   },
                   [&](const VaultReceived& m) {
                       w.map(2);
                       w.text("type");
                       w.text(kVaultReceivedTag);
                       w.text("size");
                       w.unsigned_int(m.size);
                   },
                   [&](const Relays& m) {
                       w.map(3);
                       w.text("type");
                       w.text(kRelaysTag);
                       w.text("relays");
                       // The receiving side takes at most kMaxRelayEntries relays, each with a
                       // non-empty host and a nonzero port.
                       w.array(m.relays.size());
                       for (const auto& r : m.relays) {
                           // Each relay is a nested map with its own count, separate from the
                           // outer 3.
                           w.map(3);
                           w.text("host");
                           w.text(r.host);
                           w.text("port");
                           w.unsigned_int(r.port);
                           w.text("public_key");
                           w.bytes(r.public_key);
                       }
                       w.text("sealed");
                       // Written even when false, although read_relays also accepts a map without
                       // it.
                       w.boolean(m.reads_sealed);
                   },
                   [&](const Unpair&) {
                       w.map(1);
                       w.text("type");
                       w.text(kUnpairTag);
                   },
               },
               message);
    return w.take();
}

// Puts "decode: " in front of the reason, so every decoding failure reaches the caller as the same
// kind of PairingError.
Result<YolMessage, PairingError> decode_message(std::span<const std::uint8_t> body) {
    auto message = read_message(body);
    if (!message) return unexpected(PairingError::cbor("decode: " + message.error()));
    return std::move(*message);
}

// Names, notes, addresses and hosts go through quoted, so a line break sent by a peer shows as \n
// and can't split the output. All lambdas return std::string because std::visit needs one common
// result type.
std::string display_message(const YolMessage& message) {
    // Never the vault's content: only its size.
    return std::visit(Overloaded{
                          [](const VaultTransfer& m) {
                              return "VaultTransfer { filename: " + quoted(m.filename) +
                                     ", vault_bytes: " + std::to_string(m.vault_bytes.size()) +
                                     " bytes, note: " + (m.note ? "Some(" + quoted(*m.note) + ")" : "None") +
                                     ", timestamp: " + std::to_string(m.timestamp) + " }";
                          },
                          [](const Identity& m) {
                              return "Identity { name: " + quoted(m.name) + ", device: " + quoted(m.device) + " }";
                          },
                          [](const Ping&) { return std::string("Ping"); },
                          [](const Pong&) { return std::string("Pong"); },
                          [](const ListenAddrs& m) {
                              std::string out = "ListenAddrs { addrs: [";
                              // The separator goes before each entry but the first, so two
                              // addresses give ["a", "b"] and an empty list gives [].
                              for (std::size_t i = 0; i < m.addrs.size(); ++i)
                                  out += (i ? ", " : "") + quoted(m.addrs[i]);
                              return out + "] }";
                          },
                          [](const VaultReceived& m) {
                              return "VaultReceived { size: " + std::to_string(m.size) + " }";
                          },
                          [](const Relays& m) {
                              // Relays show host and port only; their public keys are left out.
                              std::string out = "Relays { relays: [";
                              for (std::size_t i = 0; i < m.relays.size(); ++i)
                                  out += (i ? ", " : "") + quoted(m.relays[i].host) + ":" + std::to_string(m.relays[i].port);
                              return out + "], sealed: " + (m.reads_sealed ? "true" : "false") + " }";
                          },
                          [](const Unpair&) { return std::string("Unpair"); },
                      },
                      message);
}

}  // namespace yol::pairing
