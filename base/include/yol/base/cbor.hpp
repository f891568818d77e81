// A small CBOR (RFC 8949) writer and pull reader for the wire maps of this system.
//
// The writer always emits definite lengths and the shortest head for every integer, so an encoder
// that writes keys in a fixed order produces exact, reproducible bytes.
// The reader walks one buffer without building a tree: it checks well-formedness (definite and
// indefinite lengths, nesting depth, UTF-8 in text strings), never allocates from a declared length
// before the bytes are there, and skips tags. Errors are short reasons such as
// "invalid type: integer, expected a text string".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yol/base/result.hpp"

namespace yol::cbor {

enum class Major : std::uint8_t { Unsigned = 0, Negative = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

// Deeper nesting than this is refused (no wire map of this system nests more than two levels).
inline constexpr std::size_t kMaxDepth = 64;

class Writer {
public:
    explicit Writer(std::size_t capacity = 256) { out_.reserve(capacity); }

    void map(std::uint64_t entries) { head(Major::Map, entries); }
    void array(std::uint64_t items) { head(Major::Array, items); }
    void text(std::string_view s);
    void bytes(std::span<const std::uint8_t> b);
    void unsigned_int(std::uint64_t v) { head(Major::Unsigned, v); }
    void null() { out_.push_back(0xF6); }
    void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }

    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    void head(Major major, std::uint64_t arg);
    std::vector<std::uint8_t> out_;
};

using Bytes = std::span<const std::uint8_t>;

class Reader {
public:
    explicit Reader(Bytes input) : in_(input) {}

    Bytes input() const { return in_; }
    std::size_t offset() const { return pos_; }
    bool at_end() const { return pos_ == in_.size(); }
    // Fails with "trailing data at offset N" unless the whole input was consumed.
    Result<void, std::string> expect_end() const;

    // The major type of the next item, tags skipped; fails at the end of the input.
    Result<Major, std::string> peek();
    // True (and consumed) when the next item is the simple value null.
    bool take_null();

    Result<std::uint64_t, std::string> read_unsigned();
    // Definite or indefinite; UTF-8 checked.
    Result<std::string, std::string> read_text();
    // Definite or indefinite.
    Result<std::vector<std::uint8_t>, std::string> read_bytes();
    // The entry count, or nullopt for an indefinite length (then call at_break()).
    Result<std::optional<std::uint64_t>, std::string> read_array_header();
    Result<std::optional<std::uint64_t>, std::string> read_map_header();
    // Inside an indefinite array or map: true (and consumed) at its break code.
    Result<bool, std::string> at_break();

    // Skips one whole data item, checking it is well formed.
    Result<void, std::string> skip();

private:
    struct Head {
        Major major;
        std::uint8_t info;      // the additional information bits
        std::uint64_t arg = 0;  // the argument; unused for indefinite lengths and floats
        bool indefinite() const { return info == 31; }
    };
    Result<Head, std::string> read_head();
    Result<Head, std::string> read_head_skipping_tags();
    Result<void, std::string> skip_at(std::size_t depth);
    Result<std::string, std::string> read_string(Major major);
    Result<std::optional<std::uint64_t>, std::string> read_container_header(Major major);

    Bytes in_;
    std::size_t pos_ = 0;
};

// "integer", "text string", "map", ... for "invalid type: {}, expected {}" reasons.
std::string_view describe(Major major);
std::string invalid_type(Major found, std::string_view expected);

// Runs `each(reader)` once per element of the array at the reader, definite or indefinite;
// stops at the first failure.
template <class Each>
Result<void, std::string> for_each_item(Reader& r, Each each) {
    auto header = r.read_array_header();
    if (!header) return unexpected(std::move(header.error()));
    for (std::uint64_t n = 0;; ++n) {
        if (*header) {
            if (n == **header) break;
        } else {
            auto brk = r.at_break();
            if (!brk) return unexpected(std::move(brk.error()));
            if (*brk) break;
        }
        if (auto done = each(r); !done) return done;
    }
    return {};
}

// Bytes written as an array of integers 0..255.
Result<std::vector<std::uint8_t>, std::string> read_byte_array(Reader& r);

// One map's entries: text keys with the raw bytes of their values, in input order.
// Entries whose key is not a text string are dropped (readers skip what they do not know).
struct MapEntries {
    std::vector<std::pair<std::string, Bytes>> entries;

    // The value of `key`; nullopt when absent; "duplicate field `key`" when given twice.
    Result<std::optional<Bytes>, std::string> find(std::string_view key) const;
    // As find, but a missing key is "missing field `key`".
    Result<Bytes, std::string> require(std::string_view key) const;
};

// Reads one map item (definite or indefinite) from `reader`.
Result<MapEntries, std::string> read_map_entries(Reader& reader);
// Reads `input` as exactly one map item with nothing after it.
Result<MapEntries, std::string> read_single_map(Bytes input);

}  // namespace yol::cbor
