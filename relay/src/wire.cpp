/*
 * Translates relay messages to and from CBOR maps that hold a "type" tag and the variant's fields
 * by name. Encoding visits the variant and writes its entries; decoding parses the map, looks the
 * tag up in kTags, and lets the index found there choose the reader. That index ties together the
 * variant's order, both tables and the switch in read_variant(), so all four must be changed in
 * step. Failures travel as text, and the first one ends the decoding. Field types and integer
 * ranges are checked here, but the lengths of ids and keys are left to the callers.
 */
#include "yol/relay/wire.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "yol/base/cbor.hpp"

namespace yol::relay {

namespace {

namespace cbor = yol::cbor;
using Reason = std::string;

// Merges several lambdas into one visitor. std::visit needs a match for each alternative, so a new
// message type without an encoder fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Tags in variant order; also the list an unknown tag is reported against.
constexpr std::array<std::string_view, 15> kTags = {
    "deliver-v1", "deliver-result-v1", "fetch-v1",      "fetch-result-v1",    "ack-v1",
    "ack-result-v1", "error-v1",       "hello-v1",      "link-attach-v1",     "link-attach-ack-v1",
    "link-tunnel-v1", "link-inbound-v1", "link-unreachable-v1", "accept-senders-v1", "accept-senders-result-v1"};

// Names for error texts, in the same order as the variant; they do not go on the wire.
constexpr std::array<std::string_view, 15> kNames = {
    "Deliver",   "DeliverResult", "Fetch",      "FetchResult", "Ack",         "AckResult",      "Error",
    "Hello",     "LinkAttach",    "LinkAttachAck", "LinkTunnel", "LinkInbound", "LinkUnreachable",
    "AcceptSenders", "AcceptSendersResult"};
// Compares the counts only. Two swapped tags would still compile and label messages wrongly, so
// the order has to be checked by hand.
static_assert(kTags.size() == std::variant_size_v<RelayMessage> && kNames.size() == kTags.size());

// ---- encoding ----

void key_text(cbor::Writer& w, std::string_view key, std::string_view value) {
    // A CBOR map is written as its entry count followed by alternating keys and values, so each of
    // these helpers fills exactly one counted entry.
    w.text(key);
    w.text(value);
}
void key_bytes(cbor::Writer& w, std::string_view key, const Bytes& value) {
    w.text(key);
    w.bytes(value);
}
void key_uint(cbor::Writer& w, std::string_view key, std::uint64_t value) {
    w.text(key);
    w.unsigned_int(value);
}

void write_envelope(cbor::Writer& w, const WireEnvelope& e) {
    // Must equal the number of entries written below; otherwise a reader would take the bytes that
    // follow for part of this map, or the reverse.
    w.map(4);
    key_bytes(w, "id", e.id);
    key_bytes(w, "from", e.from);
    key_bytes(w, "envelope", e.envelope);
    key_uint(w, "created_at", e.created_at);
}

// ---- decoding ----

std::string field_error(std::string_view key, const Reason& reason) {
    return "field `" + std::string(key) + "`: " + reason;
}

// Finds the value by key and gives `read` a reader of its own that starts at that value. A missing
// key's error is passed on as it is, while an error from `read` gets the field name in front. A
// bad `id` in an envelope is therefore prefixed by the inner call and again by the outer one for
// `envelopes`.
template <class T, class Read>
Result<T, Reason> read_field(const cbor::MapEntries& map, std::string_view key, Read read) {
    auto value = map.require(key);
    if (!value) return unexpected(std::move(value.error()));
    cbor::Reader r(*value);
    Result<T, Reason> out = read(r);
    if (!out) return unexpected(field_error(key, out.error()));
    return out;
}

Result<Bytes, Reason> bytes_field(const cbor::MapEntries& map, std::string_view key) {
    return read_field<Bytes>(map, key, [](cbor::Reader& r) { return r.read_bytes(); });
}

Result<std::string, Reason> text_field(const cbor::MapEntries& map, std::string_view key) {
    return read_field<std::string>(map, key, [](cbor::Reader& r) { return r.read_text(); });
}

Result<std::uint64_t, Reason> u64_field(const cbor::MapEntries& map, std::string_view key) {
    return read_field<std::uint64_t>(map, key, [](cbor::Reader& r) { return r.read_unsigned(); });
}

// Reads the full 64-bit value first and then checks the range: 4294967295 is accepted, while
// 4294967296 is refused where a bare cast would turn it into 0.
Result<std::uint32_t, Reason> u32_field(const cbor::MapEntries& map, std::string_view key) {
    return read_field<std::uint32_t>(map, key, [](cbor::Reader& r) -> Result<std::uint32_t, Reason> {
        auto v = r.read_unsigned();
        if (!v) return unexpected(std::move(v.error()));
        if (*v > std::numeric_limits<std::uint32_t>::max())
            return unexpected("invalid value: integer `" + std::to_string(*v) + "`, expected u32");
        return static_cast<std::uint32_t>(*v);
    });
}

Result<bool, Reason> bool_field(const cbor::MapEntries& map, std::string_view key) {
    return read_field<bool>(map, key, [](cbor::Reader& r) -> Result<bool, Reason> {
        auto major = r.peek();  // also steps over tags
        if (!major) return unexpected(std::move(major.error()));
        if (*major == cbor::Major::Simple) {
            // Must come after peek(), which may have moved the offset past tags; only then is this
            // the first byte of the value itself.
            const std::uint8_t b = r.input()[r.offset()];
            // CBOR encodes false as 0xF4 and true as 0xF5. Other simple values, such as null at
            // 0xF6, fall through to the type error.
            if (b == 0xF4) return false;
            if (b == 0xF5) return true;
        }
        return unexpected(cbor::invalid_type(*major, "a boolean"));
    });
}


// An array of byte values read by `read_item`, refused as soon as it holds more than `max`, so
// a long array is never held.
template <class ReadItem>
Result<std::vector<Bytes>, Reason> byte_strings_field(const cbor::MapEntries& map, std::string_view key,
                                                      ReadItem read_item, std::string_view what, std::size_t max) {
    return read_field<std::vector<Bytes>>(map, key, [&](cbor::Reader& r) -> Result<std::vector<Bytes>, Reason> {
        std::vector<Bytes> list;
        auto read = cbor::for_each_item(r, [&](cbor::Reader& item) -> Result<void, Reason> {
            // Checked before the item is read: with a max of 2, a third item is refused without
            // its bytes being copied.
            if (list.size() >= max) return unexpected("more than " + std::to_string(max) + " " + std::string(what));
            auto value = read_item(item);
            if (!value) return unexpected(std::move(value.error()));
            list.push_back(std::move(*value));
            return {};
        });
        if (!read) return unexpected(std::move(read.error()));
        return list;
    });
}

// Fields are looked up by name, so their order in the map does not matter. The lengths of id and
// from are not checked here; RelayClient::fetch() does that before it copies them.
Result<WireEnvelope, Reason> read_envelope(cbor::Reader& r) {
    auto map = cbor::read_map_entries(r);
    if (!map) return unexpected(std::move(map.error()));
    WireEnvelope e;
    auto id = bytes_field(*map, "id");
    if (!id) return unexpected(std::move(id.error()));
    auto from = bytes_field(*map, "from");
    if (!from) return unexpected(std::move(from.error()));
    auto envelope = bytes_field(*map, "envelope");
    if (!envelope) return unexpected(std::move(envelope.error()));
    auto created = u64_field(*map, "created_at");
    if (!created) return unexpected(std::move(created.error()));
    e.id = std::move(*id);
    e.from = std::move(*from);
    e.envelope = std::move(*envelope);
    e.created_at = *created;
    return e;
}

// Lists the known tags in the error, so a peer using another message version can be recognised
// from the text alone.
std::string unknown_variant(const std::string& tag) {
    std::string out = "unknown variant `" + tag + "`, expected one of ";
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(kTags[i]) + "`";
    }
    return out;
}

// Every variant's reader, in tag order.
Result<RelayMessage, Reason> read_variant(std::size_t index, const cbor::MapEntries& m) {
// Declares `var` in the surrounding scope and returns from the function on error, so each case
// needs its own braces. It expands to two statements and cannot be the body of an `if` without
// braces.
#define YOL_TRY(var, expr)                                      \
    auto var = (expr);                                          \
    if (!var) return unexpected(std::move(var.error()))

    // Case numbers are positions in kTags: "accept-senders-v1" is entry 13 and so is read by case
    // 13. Fields are read in a fixed order, which decides the error reported when several are bad.
    switch (index) {
        case 0: {
            YOL_TRY(to, bytes_field(m, "to"));
            YOL_TRY(envelope, bytes_field(m, "envelope"));
            return RelayMessage{Deliver{std::move(*to), std::move(*envelope)}};
        }
        case 1: {
            YOL_TRY(id, bytes_field(m, "id"));
            return RelayMessage{DeliverResult{std::move(*id)}};
        }
        case 2: {
            YOL_TRY(limit, u32_field(m, "limit"));
            return RelayMessage{Fetch{*limit}};
        }
        case 3: {
            FetchResult result;
            YOL_TRY(envelopes, read_field<std::vector<WireEnvelope>>(
                                   m, "envelopes", [](cbor::Reader& r) -> Result<std::vector<WireEnvelope>, Reason> {
                                       std::vector<WireEnvelope> list;
                                       auto read = cbor::for_each_item(r, [&](cbor::Reader& item) -> Result<void, Reason> {
                                           // One unreadable envelope fails the whole list, and the
                                           // entries read before it are dropped.
                                           auto e = read_envelope(item);
                                           if (!e) return unexpected(std::move(e.error()));
                                           list.push_back(std::move(*e));
                                           return {};
                                       });
                                       if (!read) return unexpected(std::move(read.error()));
                                       return list;
                                   }));
            YOL_TRY(has_more, bool_field(m, "has_more"));
            result.envelopes = std::move(*envelopes);
            result.has_more = *has_more;
            return RelayMessage{std::move(result)};
        }
        case 4: {
            // Ids travel as arrays of integers, matching the encoder, so they need another item
            // reader than the senders below. SIZE_MAX leaves their number unlimited in practice.
            YOL_TRY(ids, byte_strings_field(m, "ids", cbor::read_byte_array, "ids", SIZE_MAX));
            return RelayMessage{Ack{std::move(*ids)}};
        }
        case 5: {
            YOL_TRY(deleted, u32_field(m, "deleted"));
            return RelayMessage{AckResult{*deleted}};
        }
        case 6: {
            YOL_TRY(code, text_field(m, "code"));
            YOL_TRY(msg, text_field(m, "msg"));
            return RelayMessage{Error{std::move(*code), std::move(*msg)}};
        }
        case 7: {
            YOL_TRY(version, text_field(m, "version"));
            YOL_TRY(max, u32_field(m, "max_envelope_bytes"));
            return RelayMessage{Hello{std::move(*version), *max}};
        }
        // Has no fields beyond the tag, so nothing can fail here.
        case 8: return RelayMessage{LinkAttach{}};
        case 9: {
            YOL_TRY(version, text_field(m, "version"));
            YOL_TRY(max, u32_field(m, "max_payload_bytes"));
            return RelayMessage{LinkAttachAck{std::move(*version), *max}};
        }
        case 10: {
            YOL_TRY(to, bytes_field(m, "to"));
            YOL_TRY(payload, bytes_field(m, "payload"));
            return RelayMessage{LinkTunnel{std::move(*to), std::move(*payload)}};
        }
        case 11: {
            YOL_TRY(from, bytes_field(m, "from"));
            YOL_TRY(payload, bytes_field(m, "payload"));
            return RelayMessage{LinkInbound{std::move(*from), std::move(*payload)}};
        }
        case 12: {
            YOL_TRY(to, bytes_field(m, "to"));
            return RelayMessage{LinkUnreachable{std::move(*to)}};
        }
        case 13: {
            // Senders are CBOR byte strings, and their number is capped while reading, not after
            // the list has been built.
            YOL_TRY(senders, byte_strings_field(m, "senders", [](cbor::Reader& r) { return r.read_bytes(); }, "senders",
                                                kMaxAcceptedSenders));
            return RelayMessage{AcceptSenders{std::move(*senders)}};
        }
        case 14: {
            YOL_TRY(count, u32_field(m, "count"));
            return RelayMessage{AcceptSendersResult{*count}};
        }
    }
#undef YOL_TRY
    // decode_relay_message() passes only indexes into kTags, so this is reached only if that table
    // grows and the switch does not.
    return unexpected(std::string("unreachable variant index"));
}

}  // namespace

// Encodes whatever the message holds and checks no sizes; limits on envelopes and payloads have to
// be applied by the sender beforehand.
std::vector<std::uint8_t> encode_relay_message(const RelayMessage& message) {
    cbor::Writer w(256);
    // The message must hold a value: a variant left empty by an exception has an index outside the
    // table.
    const std::string_view tag = kTags[message.index()];
    // Starts the map and writes the tag as its first entry. The argument counts the fields without
    // the tag: Deliver passes 2 for "to" and "envelope", which makes a map of 3. It must match the
    // number of entries each visitor then writes.
    auto head = [&](std::uint64_t fields) {
        w.map(1 + fields);
        key_text(w, "type", tag);
    };
    std::visit(Overloaded{
                   [&](const Deliver& m) {
                       head(2);
                       key_bytes(w, "to", m.to);
                       key_bytes(w, "envelope", m.envelope);
                   },
                   [&](const DeliverResult& m) {
                       head(1);
                       key_bytes(w, "id", m.id);
                   },
                   [&](const Fetch& m) {
                       head(1);
                       key_uint(w, "limit", m.limit);
                   },
                   [&](const FetchResult& m) {
                       head(2);
                       w.text("envelopes");
                       // Like a map, an array announces its length first, so exactly this many
                       // items have to follow.
                       w.array(m.envelopes.size());
                       for (const auto& e : m.envelopes) write_envelope(w, e);
                       w.text("has_more");
                       w.boolean(m.has_more);
                   },
                   [&](const Ack& m) {
                       head(1);
                       w.text("ids");
                       w.array(m.ids.size());
                       for (const auto& id : m.ids) {
                           // Each id is written as an array of integers, not as a byte string, and
                           // the decoder expects that form. In CBOR's shortest form the bytes 1
                           // and 200 become 82 01 18 C8, where a byte string would be 42 01 C8.
                           // Changing this on one side only would break acknowledgements.
                           w.array(id.size());
                           for (std::uint8_t b : id) w.unsigned_int(b);
                       }
                   },
                   [&](const AckResult& m) {
                       head(1);
                       key_uint(w, "deleted", m.deleted);
                   },
                   [&](const Error& m) {
                       head(2);
                       key_text(w, "code", m.code);
                       key_text(w, "msg", m.msg);
                   },
                   [&](const Hello& m) {
                       head(2);
                       key_text(w, "version", m.version);
                       key_uint(w, "max_envelope_bytes", m.max_envelope_bytes);
                   },
                   [&](const LinkAttach&) { head(0); },
                   [&](const LinkAttachAck& m) {
                       head(2);
                       key_text(w, "version", m.version);
                       key_uint(w, "max_payload_bytes", m.max_payload_bytes);
                   },
                   [&](const LinkTunnel& m) {
                       head(2);
                       key_bytes(w, "to", m.to);
                       key_bytes(w, "payload", m.payload);
                   },
                   [&](const LinkInbound& m) {
                       head(2);
                       key_bytes(w, "from", m.from);
                       key_bytes(w, "payload", m.payload);
                   },
                   [&](const LinkUnreachable& m) {
                       head(1);
                       key_bytes(w, "to", m.to);
                   },
                   [&](const AcceptSenders& m) {
                       head(1);
                       w.text("senders");
                       w.array(m.senders.size());
                       // Byte strings here, unlike the ids of an Ack. The count is not limited on
                       // this side; the decoder refuses more than kMaxAcceptedSenders.
                       for (const auto& key : m.senders) w.bytes(key);
                   },
                   [&](const AcceptSendersResult& m) {
                       head(1);
                       key_uint(w, "count", m.count);
                   },
               },
               message);
    return w.take();
}

// The tag is read first because it decides which other fields are required. For "fetch-v1" the
// search stops at index 2, and case 2 then reads `limit`.
Result<RelayMessage, std::string> decode_relay_message(std::span<const std::uint8_t> bytes) {
    auto map = cbor::read_single_map(bytes);
    if (!map) return unexpected(std::move(map.error()));
    auto tag = text_field(*map, "type");
    if (!tag) return unexpected(std::move(tag.error()));
    // The whole tag must match, version suffix included: "fetch-v2" is not treated as a newer
    // "fetch-v1" but reported as unknown.
    for (std::size_t i = 0; i < kTags.size(); ++i)
        if (*tag == kTags[i]) return read_variant(i, *map);
    return unexpected(unknown_variant(*tag));
}

// Returns a view into a constant table, so it stays valid after the message is gone. As in the
// encoder, the message must hold a value.
std::string_view variant_name(const RelayMessage& message) { return kNames[message.index()]; }

}  // namespace yol::relay
