/*
 * Parses JSON without losing repeated object members, then decodes the tree into typed values with
 * readable errors. The parser feeds a handler that appends each value to the innermost open
 * container, and Record later rejects an object that repeats one of its known fields. Unknown
 * fields are passed over, even when repeated. Parsing reports failure in its Result, while the
 * decoding steps throw DecodeError.
 */
#include "yol/base/strict_json.hpp"

#include <algorithm>
#include <cstring>

namespace yol::strict_json {

namespace {

// Builds the document without merging repeated keys (plain vector appends on the
// ordered map bypass its key lookup).
class KeepAllMembers {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Complete only when sax_parse has returned true; after an error it may hold part of a
    // document.
    Json root;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json(Json::value_t::object)); }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json(Json::value_t::array)); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse give up, and parse() then reports the text kept in error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!error.empty() && error.front() == '[') {
            auto pos = error.find("] ");
            if (pos != std::string::npos) error.erase(0, pos + 2);
        }
        return false;
    }

private:
    // Open containers, innermost last. New values go only into the last one, so an outer vector
    // cannot grow and move its elements while a pointer to one of them is held here.
    std::vector<Json*> stack_;
    // The name read last, moved out when the next value is placed in an object.
    std::string key_;

    // Stores the value and returns its final address, which open() needs for the stack. For
    // {"a":[1]} the object becomes root, the array is appended to it under "a", and 1 is appended
    // to that array.
    Json* put_value(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = top.get_ref<Json::object_t&>();
        obj.Json::object_t::Container::emplace_back(std::move(key_), std::move(v));
        return &obj.back().second;
    }
    bool put(Json v) {
        put_value(std::move(v));
        return true;
    }
    bool open(Json v) {
        stack_.push_back(put_value(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// Dumping as JSON adds the quotes and escapes control characters, so a line break in the value
// cannot break up an error message.
std::string quoted(const std::string& s) { return Json(s).dump(); }

}  // namespace

Result<Json, std::string> parse(std::string_view text) {
    KeepAllMembers sax;
    // The final true selects strict mode: anything but white space after the document is an error.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return std::move(sax.root);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

// Does not return, which read_u64 relies on for its last line. Given the string "7", read_u64 ends
// here with: invalid type: string "7", expected u64.
void invalid_type(const Json& value, std::string_view expected) {
    throw DecodeError("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string read_string(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::uint64_t read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The parser makes a number signed only when it has a minus sign, so this accepts "-0" as well
    // as signed values built in code. An integer too large for 64 bits arrives as a float and is
    // refused as a wrong type.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_integer()) throw DecodeError("invalid value: integer `" + v.dump() + "`, expected u64");
    invalid_type(v, "u64");
}

std::vector<std::string> read_string_list(const Json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(read_string(item));
    return out;
}

// Only names listed in fields are checked for repeats: with the single field "a", {"a":1,"a":2}
// throws while {"b":1,"b":2} passes.
Record::Record(const Json& value, std::string_view expected, std::initializer_list<std::string_view> fields)
    : obj_(value) {
    if (!value.is_object()) invalid_type(value, expected);
    std::vector<std::string_view> seen;
    for (const auto& member : value.get_ref<const Json::object_t&>()) {
        const std::string& k = member.first;
        bool known = std::find(fields.begin(), fields.end(), std::string_view(k)) != fields.end();
        if (!known) continue;
        if (std::find(seen.begin(), seen.end(), std::string_view(k)) != seen.end())
            throw DecodeError("duplicate field `" + k + "`");
        seen.push_back(k);
    }
}

// Returns the first match, or nullptr when the key is absent. For a listed field the constructor
// has ruled out a second match.
const Json* Record::find(std::string_view key) const {
    for (const auto& member : obj_.get_ref<const Json::object_t&>())
        if (member.first == key) return &member.second;
    return nullptr;
}

const Json& Record::required(std::string_view key) const {
    if (const Json* v = find(key)) return *v;
    throw DecodeError("missing field `" + std::string(key) + "`");
}

// An explicit null counts as absent here, whereas required() hands it to the caller.
const Json* Record::optional(std::string_view key) const {
    const Json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
}

}  // namespace yol::strict_json
