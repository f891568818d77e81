/*
 * Encodes values as CBOR and decodes them strictly from a byte span, with errors as texts that
 * mostly name the offset. The reader moves one position through the input: each typed read takes
 * an item's head first, then the content that the head announces. Tags before an item are dropped,
 * and both counted and indefinite-length forms are accepted. Maps are read in two steps: the
 * entries are split into a key and the still encoded bytes of its value, and a caller then looks
 * up fields by name. Those value bytes are subspans of the input, so the input must outlive the
 * map.
 */
#include "yol/base/cbor.hpp"

#include "yol/base/encoding.hpp"

namespace yol::cbor {

namespace {

std::string at_offset(std::string_view what, std::size_t offset) {
    return std::string(what) + " at offset " + std::to_string(offset);
}

// Major type 7 with additional information 31 (7 << 5 | 31); it ends an indefinite-length item and
// is no item itself.
constexpr std::uint8_t kBreak = 0xFF;

}  // namespace

// ---- writer -------------------------------------------------------------------------------------

void Writer::head(Major major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    // Appends the low n bytes of v, most significant first: 500 with n = 2 gives 01 F4.
    auto put_be = [this](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The argument takes the shortest form that holds it. A text of 5 bytes starts with 65 (3 << 5
    // | 5), one of 500 bytes with 79 01 F4 (3 << 5 | 25, then the length in two bytes).
    if (arg < 24) {
        out_.push_back(static_cast<std::uint8_t>(m | arg));
    } else if (arg <= 0xFF) {
        out_.push_back(m | 24);
        put_be(arg, 1);
    } else if (arg <= 0xFFFF) {
        out_.push_back(m | 25);
        put_be(arg, 2);
    } else if (arg <= 0xFFFFFFFFu) {
        out_.push_back(m | 26);
        put_be(arg, 4);
    } else {
        out_.push_back(m | 27);
        put_be(arg, 8);
    }
}

// The length counts bytes, not characters. The text is not checked here, while Reader refuses
// invalid UTF-8, so the caller must pass valid UTF-8.
void Writer::text(std::string_view s) {
    head(Major::Text, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    head(Major::Bytes, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

// ---- reader -------------------------------------------------------------------------------------

std::string_view describe(Major major) {
    switch (major) {
        case Major::Unsigned: return "integer";
        case Major::Negative: return "negative integer";
        case Major::Bytes: return "byte string";
        case Major::Text: return "text string";
        case Major::Array: return "array";
        case Major::Map: return "map";
        case Major::Tag: return "tag";
        case Major::Simple: return "simple value";
    }
    return "unknown item";
}

std::string invalid_type(Major found, std::string_view expected) {
    return "invalid type: " + std::string(describe(found)) + ", expected " + std::string(expected);
}

Result<void, std::string> Reader::expect_end() const {
    if (!at_end()) return unexpected(at_offset("trailing data", pos_));
    return {};
}

// Consumes the initial byte and its argument, but no content. After an error the position may
// already have moved, so a caller that wants to try something else must restore it.
Result<Reader::Head, std::string> Reader::read_head() {
    if (pos_ >= in_.size()) return unexpected(at_offset("unexpected end of input", pos_));
    const std::size_t start = pos_;
    const std::uint8_t initial = in_[pos_++];
    Head h{static_cast<Major>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F)};
    if (h.info < 24) {
        h.arg = h.info;
    } else if (h.info <= 27) {
        // Information 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. For 19 01 F4 the
        // information is 25, so n is 2 and arg becomes 1 << 8 | F4 = 500. Longer forms than needed
        // are accepted: 18 05 reads as 5.
        const std::size_t n = std::size_t{1} << (h.info - 24);
        if (in_.size() - pos_ < n) return unexpected(at_offset("unexpected end of input", in_.size()));
        for (std::size_t i = 0; i < n; ++i) h.arg = h.arg << 8 | in_[pos_++];
        // Simple values below 32 are not allowed in the two-byte form, so F8 followed by a byte
        // under 20 hex is malformed.
        if (h.major == Major::Simple && h.info == 24 && h.arg < 32)
            return unexpected(at_offset("invalid simple value", start));
    } else if (h.info <= 30) {
        return unexpected(at_offset("reserved additional information", start));
    } else if (h.major == Major::Unsigned || h.major == Major::Negative || h.major == Major::Tag) {
        return unexpected(at_offset("invalid indefinite length", start));
    }
    // Information 31 gets this far for strings, arrays and maps, where it means indefinite length,
    // and for major type 7, where it is the break code. Callers have to tell these apart.
    return h;
}

// Tags are passed in a loop rather than by recursion, so a long run of them costs no stack. A
// break is refused here because the callers want an item; the break is one byte, hence pos_ - 1
// for its offset.
Result<Reader::Head, std::string> Reader::read_head_skipping_tags() {
    for (;;) {
        auto h = read_head();
        if (!h) return h;
        if (h->major != Major::Tag) {
            if (h->major == Major::Simple && h->indefinite())
                return unexpected(at_offset("unexpected break code", pos_ - 1));
            return h;
        }
    }
}

// Not a pure look: the position moves past any tags and then rests on the item's own initial byte,
// which stays unread. The result is never Major::Tag.
Result<Major, std::string> Reader::peek() {
    // Tags carry no meaning for these maps; consume them so the caller sees the item itself.
    for (;;) {
        if (pos_ >= in_.size()) return unexpected(at_offset("unexpected end of input", pos_));
        const auto major = static_cast<Major>(in_[pos_] >> 5);
        if (in_[pos_] == kBreak) return unexpected(at_offset("unexpected break code", pos_));
        if (major != Major::Tag) return major;
        auto h = read_head();
        if (!h) return unexpected(std::move(h.error()));
    }
}

// Consumes a null (F6, which is 7 << 5 | 22), along with tags before it. In every other case the
// position goes back to where it was, tags included, and an error from peek() is dropped, as the
// next read from the same place meets it again.
bool Reader::take_null() {
    const std::size_t saved = pos_;
    auto major = peek();
    if (major && in_[pos_] == 0xF6) {
        ++pos_;
        return true;
    }
    pos_ = saved;
    return false;
}

Result<std::uint64_t, std::string> Reader::read_unsigned() {
    auto h = read_head_skipping_tags();
    if (!h) return unexpected(std::move(h.error()));
    if (h->major != Major::Unsigned) return unexpected(invalid_type(h->major, "an unsigned 64-bit integer"));
    return h->arg;
}

// Reads text and byte strings alike; std::string serves as the byte buffer for both, and only text
// is checked as UTF-8.
Result<std::string, std::string> Reader::read_string(Major major) {
    const bool is_text = major == Major::Text;
    auto h = read_head_skipping_tags();
    if (!h) return unexpected(std::move(h.error()));
    if (h->major != major) return unexpected(invalid_type(h->major, is_text ? "a text string" : "a byte string"));

    std::string out;
    auto take_chunk = [&](std::uint64_t len) -> Result<void, std::string> {
        // Compares with the bytes left instead of adding len to pos_, since a forged 64-bit length
        // could overflow the sum. The narrowing casts to size_t below rely on this check having
        // passed.
        if (in_.size() - pos_ < len) return unexpected(at_offset("unexpected end of input", in_.size()));
        std::string_view chunk(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
        if (is_text) {
            // Each chunk must be valid UTF-8 by itself, so a character split across two chunks is
            // refused. The offset reported is the chunk's start, not the bad byte.
            if (auto bad = utf8_error(chunk); !bad.empty()) return unexpected(at_offset(bad, pos_));
        }
        out.append(chunk);
        pos_ += static_cast<std::size_t>(len);
        return {};
    };
    if (!h->indefinite()) {
        if (auto r = take_chunk(h->arg); !r) return unexpected(std::move(r.error()));
        return out;
    }
    // Indefinite length: definite chunks of the same major type follow until a break. 7F 61 61 61
    // 62 FF reads as "ab".
    for (;;) {
        if (pos_ < in_.size() && in_[pos_] == kBreak) {
            ++pos_;
            return out;
        }
        const std::size_t chunk_at = pos_;
        // Uses the plain head reader so that a tag in front of a chunk is seen and refused below,
        // not skipped. Input that ends without a break fails here too.
        auto c = read_head();
        if (!c) return unexpected(std::move(c.error()));
        if (c->major != major || c->indefinite())
            return unexpected(at_offset("invalid chunk in indefinite-length string", chunk_at));
        if (auto r = take_chunk(c->arg); !r) return unexpected(std::move(r.error()));
    }
}

Result<std::string, std::string> Reader::read_text() { return read_string(Major::Text); }

Result<std::vector<std::uint8_t>, std::string> Reader::read_bytes() {
    auto s = read_string(Major::Bytes);
    if (!s) return unexpected(std::move(s.error()));
    return std::vector<std::uint8_t>(s->begin(), s->end());
}

// The inner optional holds the declared count, or nothing for an indefinite length that runs to a
// break. A map's count is in pairs. The count is not checked against the input, so do not reserve
// memory by it.
Result<std::optional<std::uint64_t>, std::string> Reader::read_container_header(Major major) {
    auto h = read_head_skipping_tags();
    if (!h) return unexpected(std::move(h.error()));
    if (h->major != major) return unexpected(invalid_type(h->major, major == Major::Map ? "a map" : "an array"));
    if (h->indefinite()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{h->arg};
}

Result<std::optional<std::uint64_t>, std::string> Reader::read_array_header() {
    return read_container_header(Major::Array);
}

Result<std::optional<std::uint64_t>, std::string> Reader::read_map_header() {
    return read_container_header(Major::Map);
}

// Call it only between items: inside an item's content FF is ordinary data. The break is consumed
// when found; otherwise the position stays.
Result<bool, std::string> Reader::at_break() {
    if (pos_ >= in_.size()) return unexpected(at_offset("unexpected end of input", pos_));
    if (in_[pos_] != kBreak) return false;
    ++pos_;
    return true;
}

Result<void, std::string> Reader::skip() { return skip_at(0); }

// Passes one whole item, nested ones included, and checks its form on the way. The depth limit
// bounds the recursion, which hostile nesting could otherwise drive until the stack runs out. Tags
// do not add to the depth.
Result<void, std::string> Reader::skip_at(std::size_t depth) {
    if (depth > kMaxDepth) return unexpected(at_offset("nesting too deep", pos_));
    const std::size_t start = pos_;
    auto h = read_head_skipping_tags();
    if (!h) return unexpected(std::move(h.error()));
    switch (h->major) {
        case Major::Bytes:
        case Major::Text: {
            // Goes back to the head so that read_string() sees the item from its start; a skipped
            // string thus meets the same length, chunk and UTF-8 checks as one that is read.
            pos_ = start;
            auto s = read_string(h->major);
            if (!s) return unexpected(std::move(s.error()));
            return {};
        }
        case Major::Array:
        case Major::Map: {
            // A map entry is two items, key and value. In an indefinite map a break is looked for
            // only before a key, so BF 01 FF, a key without a value, fails with "unexpected break
            // code".
            const std::uint64_t per_entry = h->major == Major::Map ? 2 : 1;
            if (h->indefinite()) {
                for (;;) {
                    auto brk = at_break();
                    if (!brk) return unexpected(std::move(brk.error()));
                    if (*brk) return {};
                    for (std::uint64_t k = 0; k < per_entry; ++k)
                        if (auto r = skip_at(depth + 1); !r) return r;
                }
            }
            // Every item takes at least one byte, so a forged count ends at the input's end.
            for (std::uint64_t i = 0; i < h->arg; ++i)
                for (std::uint64_t k = 0; k < per_entry; ++k)
                    if (auto r = skip_at(depth + 1); !r) return r;
            return {};
        }
        // Integers, simple values and floats end with their head: the 8 bytes of a double (FB)
        // were already consumed as the argument.
        default:
            return {};
    }
}

// ---- maps ---------------------------------------------------------------------------------------

Result<std::optional<Bytes>, std::string> MapEntries::find(std::string_view key) const {
    // Scans on after a match, as a repeated key is an error rather than first or last wins. Only
    // the key asked for is checked; duplicates of other keys go unnoticed here.
    std::optional<Bytes> found;
    for (const auto& [k, v] : entries) {
        if (k != key) continue;
        if (found) return unexpected("duplicate field `" + std::string(key) + "`");
        found = v;
    }
    return found;
}

// Only absence fails. A field whose value is an encoded null is present, and its bytes are
// returned for the caller to judge.
Result<Bytes, std::string> MapEntries::require(std::string_view key) const {
    auto f = find(key);
    if (!f) return unexpected(std::move(f.error()));
    if (!*f) return unexpected("missing field `" + std::string(key) + "`");
    return **f;
}

// Leaves the reader just after the map, so it also works for a map nested in a larger item.
Result<MapEntries, std::string> read_map_entries(Reader& reader) {
    auto header = reader.read_map_header();
    if (!header) return unexpected(std::move(header.error()));
    MapEntries map;

    auto read_entry = [&]() -> Result<void, std::string> {
        auto key_major = reader.peek();
        if (!key_major) return unexpected(std::move(key_major.error()));
        std::optional<std::string> key;
        // A key that is not text cannot match a field name: it is skipped, and its value is still
        // walked below but not recorded.
        if (*key_major == Major::Text) {
            auto k = reader.read_text();
            if (!k) return unexpected(std::move(k.error()));
            key = std::move(*k);
        } else if (auto r = reader.skip(); !r) {
            return r;
        }
        // The value's extent is found by skipping it, which also checks that it is well formed. In
        // A1 61 61 05 the key "a" ends at offset 3, so the value is the one byte at 3. Tags before
        // a value stay in its bytes.
        const std::size_t value_start = reader.offset();
        if (auto r = reader.skip(); !r) return r;
        if (key)
            map.entries.emplace_back(std::move(*key),
                                     reader.input().subspan(value_start, reader.offset() - value_start));
        return {};
    };

    // Tests whether a count was given, not whether it is zero: an empty map with count 0 enters
    // this branch and returns no entries.
    if (*header) {
        for (std::uint64_t i = 0; i < **header; ++i)
            if (auto r = read_entry(); !r) return unexpected(std::move(r.error()));
        return map;
    }
    for (;;) {
        auto brk = reader.at_break();
        if (!brk) return unexpected(std::move(brk.error()));
        if (*brk) return map;
        if (auto r = read_entry(); !r) return unexpected(std::move(r.error()));
    }
}

// For input that must be exactly one map: bytes left after it are an error.
Result<MapEntries, std::string> read_single_map(Bytes input) {
    Reader reader(input);
    auto map = read_map_entries(reader);
    if (!map) return map;
    if (auto end = reader.expect_end(); !end) return unexpected(std::move(end.error()));
    return map;
}

Result<std::vector<std::uint8_t>, std::string> read_byte_array(Reader& r) {
    std::vector<std::uint8_t> out;
    auto read = for_each_item(r, [&](Reader& item) -> Result<void, std::string> {
        auto v = item.read_unsigned();
        if (!v) return unexpected(std::move(v.error()));
        // Checked before the cast, which would otherwise turn 256 into 0 without a word.
        if (*v > 255) return unexpected("invalid value: integer `" + std::to_string(*v) + "`, expected u8");
        out.push_back(static_cast<std::uint8_t>(*v));
        return {};
    });
    if (!read) return unexpected(std::move(read.error()));
    return out;
}

}  // namespace yol::cbor
