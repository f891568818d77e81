/*
 * Decodes command arguments from JSON and keeps the map from names to command bodies. A body asks
 * Args for a key, which looks it up and passes the value to the ArgDecoder of the wanted type. A
 * decoder reports a mismatch as DecodeError, and Args rethrows it as a CommandError worded by
 * invalid_text.
 */
#include "lib/command_table.hpp"

#include <stdexcept>

namespace yol::app {

using Json = nlohmann::ordered_json;
namespace sj = yol::strict_json;

std::string ArgDecoder<std::string>::decode(const Json& v) { return sj::read_string(v); }

bool ArgDecoder<bool>::decode(const Json& v) {
    if (!v.is_boolean()) sj::invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::uint64_t ArgDecoder<std::uint64_t>::decode(const Json& v) { return sj::read_u64(v); }

Bytes ArgDecoder<Bytes>::decode(const Json& v) {
    if (!v.is_array()) sj::invalid_type(v, "a sequence");
    Bytes out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // Values built in code may be signed even when non-negative.
        bool in_range = (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) ||
                        (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255);
        if (in_range) {
            out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
        } else if (item.is_number_integer()) {
            // 256 or -1 ends here, as a bad value; 1.5 or "7" is a bad type instead.
            throw sj::DecodeError("invalid value: integer `" + item.dump() + "`, expected u8");
        } else {
            sj::invalid_type(item, "u8");
        }
    }
    return out;
}

std::vector<std::string> ArgDecoder<std::vector<std::string>>::decode(const Json& v) {
    return sj::read_string_list(v);
}

std::vector<Json> ArgDecoder<std::vector<Json>>::decode(const Json& v) {
    // Without this check an object would pass as the list of its values, since JSON iterators walk
    // objects too.
    if (!v.is_array()) sj::invalid_type(v, "a sequence");
    return std::vector<Json>(v.begin(), v.end());
}

Args::Args(std::string command, Json raw)
    : command_(std::move(command)), raw_(raw.is_object() ? std::move(raw) : Json::object()) {}

// A key holding null gives a pointer to that null, not nullptr; this is how required and optional
// tell null from absent. The pointer lives as long as the Args.
const Json* Args::find(std::string_view key) const {
    auto it = raw_.find(key);
    return it == raw_.end() ? nullptr : &*it;
}

std::string Args::invalid_text(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

void CommandTable::add(std::string name, CommandBody body) {
    // The name is copied, not moved, so the error text can still use it.
    if (!bodies_.emplace(name, std::move(body)).second) throw std::logic_error("command registered twice: " + name);
}

// The pointer stays valid when more commands are added, as map entries do not move.
const CommandBody* CommandTable::find(std::string_view name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : bodies_) out.push_back(name);
    return out;
}

}  // namespace yol::app
