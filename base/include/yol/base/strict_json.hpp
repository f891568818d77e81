// Strict reading of the stored documents: one JSON value, only white space after it,
// repeated members kept so the record decoders can refuse them, and error texts in the
// style the stores report ("missing field `x`", "duplicate field `x`", ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "yol/base/result.hpp"

namespace yol::strict_json {

using Json = nlohmann::ordered_json;

// Parses `text`; objects keep every member, repeated ones included, in document order.
// The error names the line and column.
Result<Json, std::string> parse(std::string_view text);

// How a value is named in "invalid type" texts: `string "x"`, "integer `5`", "map", ...
std::string describe(const Json& value);

// Thrown by the readers below; caught by the store loaders.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void invalid_type(const Json& value, std::string_view expected);

std::string read_string(const Json& value);
std::uint64_t read_u64(const Json& value);
std::vector<std::string> read_string_list(const Json& value);

// One object read as a record with known fields: unknown members are skipped, a known
// member given twice fails with "duplicate field `x`".
class Record {
public:
    Record(const Json& value, std::string_view expected, std::initializer_list<std::string_view> fields);

    // The member, or nullptr when absent.
    const Json* find(std::string_view key) const;
    const Json& required(std::string_view key) const;  // "missing field `x`"
    // Absent or null.
    const Json* optional(std::string_view key) const;

private:
    const Json& obj_;
};

}  // namespace yol::strict_json
