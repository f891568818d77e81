#include "yol/pairing/messages.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "yol/base/cbor.hpp"

namespace yol::pairing {

namespace {

constexpr std::string_view kVaultTransferTag = "vault-transfer-v1";
constexpr std::string_view kIdentityTag = "identity-v1";
constexpr std::string_view kPingTag = "ping-v1";
constexpr std::string_view kPongTag = "pong-v1";
constexpr std::string_view kListenAddrsTag = "listen-addrs-v1";
constexpr std::string_view kVaultReceivedTag = "vault-received-v1";
// A peer tells a handful of addresses at most; more is refused.
constexpr std::size_t kMaxListenAddrs = 8;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Reason = std::string;

std::string field_error(std::string_view key, const std::string& reason) {
    return "field `" + std::string(key) + "`: " + reason;
}

Result<std::string, Reason> required_text(const cbor::MapEntries& map, std::string_view key) {
    auto v = map.require(key);
    if (!v) return unexpected(std::move(v.error()));
    cbor::Reader r(*v);
    auto t = r.read_text();
    if (!t) return unexpected(field_error(key, t.error()));
    return t;
}

// A byte string; also a text string (its UTF-8 bytes) or an array of integers 0..255.
Result<std::vector<std::uint8_t>, Reason> read_vault_bytes(cbor::Bytes value) {
    cbor::Reader r(value);
    auto major = r.peek();
    if (!major) return unexpected(std::move(major.error()));
    if (*major == cbor::Major::Bytes) return r.read_bytes();
    if (*major == cbor::Major::Text) {
        auto t = r.read_text();
        if (!t) return unexpected(std::move(t.error()));
        return std::vector<std::uint8_t>(t->begin(), t->end());
    }
    if (*major != cbor::Major::Array)
        return unexpected(cbor::invalid_type(*major, "a byte string, a text string or an array of bytes"));
    return cbor::read_byte_array(r);
}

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

        auto note = map->find("note");
        if (!note) return unexpected(std::move(note.error()));
        if (*note) {
            cbor::Reader r(**note);
            if (!r.take_null()) {
                auto t = r.read_text();
                if (!t) return unexpected(field_error("note", t.error()));
                m.note = std::move(*t);
            }
        }

        auto ts = map->require("timestamp");
        if (!ts) return unexpected(std::move(ts.error()));
        cbor::Reader r(*ts);
        auto value = r.read_unsigned();
        if (!value) return unexpected(field_error("timestamp", value.error()));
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
    if (*tag == kPingTag) return YolMessage{Ping{}};
    if (*tag == kPongTag) return YolMessage{Pong{}};
    if (*tag == kListenAddrsTag) {
        auto addrs = map->require("addrs");
        if (!addrs) return unexpected(std::move(addrs.error()));
        ListenAddrs m;
        cbor::Reader r(*addrs);
        auto each = cbor::for_each_item(r, [&](cbor::Reader& item) -> Result<void, Reason> {
            auto t = item.read_text();
            if (!t) return unexpected(std::move(t.error()));
            if (m.addrs.size() == kMaxListenAddrs) return unexpected(std::string("too many addresses"));
            m.addrs.push_back(std::move(*t));
            return {};
        });
        if (!each) return unexpected(field_error("addrs", each.error()));
        return YolMessage{std::move(m)};
    }
    if (*tag == kVaultReceivedTag) {
        auto size = map->require("size");
        if (!size) return unexpected(std::move(size.error()));
        cbor::Reader r(*size);
        auto value = r.read_unsigned();
        if (!value) return unexpected(field_error("size", value.error()));
        return YolMessage{VaultReceived{*value}};
    }
    return unexpected("unknown variant `" + *tag + "`, expected one of `" + std::string(kVaultTransferTag) + "`, `" +
                      std::string(kIdentityTag) + "`, `" + std::string(kPingTag) + "`, `" + std::string(kPongTag) +
                      "`, `" + std::string(kListenAddrsTag) + "`, `" + std::string(kVaultReceivedTag) + "`");
}

// A quoted, escaped form of peer-supplied text for error messages.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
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
               },
               message);
    return w.take();
}

Result<YolMessage, PairingError> decode_message(std::span<const std::uint8_t> body) {
    auto message = read_message(body);
    if (!message) return unexpected(PairingError::cbor("decode: " + message.error()));
    return std::move(*message);
}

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
                              for (std::size_t i = 0; i < m.addrs.size(); ++i)
                                  out += (i ? ", " : "") + quoted(m.addrs[i]);
                              return out + "] }";
                          },
                          [](const VaultReceived& m) {
                              return "VaultReceived { size: " + std::to_string(m.size) + " }";
                          },
                      },
                      message);
}

}  // namespace yol::pairing
