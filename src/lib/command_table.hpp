// The command table and the argument decoding every command shares. All bridge-level
// rejection texts are produced here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "yol/base/strict_json.hpp"

namespace yol::app {

class App;

// One answer per request: a JSON value (null when the command has none) or an error text.
struct CommandResult {
    bool ok = true;
    nlohmann::ordered_json value;  // when ok
    std::string error;             // when !ok

    static CommandResult success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v), {}}; }
    static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Thrown inside a command body to answer with `text`; dispatch turns it into a failure.
struct CommandError {
    std::string text;
};

using Bytes = std::vector<std::uint8_t>;

// Decodes one argument value; throws yol::strict_json::DecodeError with a description
// of the mismatch (it ends up inside the "invalid args" text). Specialise for new types.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
    static std::string decode(const nlohmann::ordered_json& v);
};
template <>
struct ArgDecoder<bool> {
    static bool decode(const nlohmann::ordered_json& v);
};
template <>
struct ArgDecoder<std::uint64_t> {
    static std::uint64_t decode(const nlohmann::ordered_json& v);
};
// Byte data: an array of integers 0..255.
template <>
struct ArgDecoder<Bytes> {
    static Bytes decode(const nlohmann::ordered_json& v);
};
template <>
struct ArgDecoder<std::vector<std::string>> {
    static std::vector<std::string> decode(const nlohmann::ordered_json& v);
};
// A list of anything, each read by the command itself.
template <>
struct ArgDecoder<std::vector<nlohmann::ordered_json>> {
    static std::vector<nlohmann::ordered_json> decode(const nlohmann::ordered_json& v);
};

// The argument object of one request.
class Args {
public:
    // A non-object argument value counts as an empty object.
    Args(std::string command, nlohmann::ordered_json raw);

    const std::string& command() const { return command_; }

    // Absent: "command {} missing required key {}"; wrong shape (null included):
    // "invalid args `{}` for command `{}`: {}". Thrown as CommandError.
    template <class T>
    T required(std::string_view key) const {
        const auto* v = find(key);
        if (!v) throw CommandError{"command " + command_ + " missing required key " + std::string(key)};
        return decode<T>(key, *v);
    }

    // Absent and null both mean "not given".
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const auto* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return decode<T>(key, *v);
    }

private:
    const nlohmann::ordered_json* find(std::string_view key) const;

    template <class T>
    T decode(std::string_view key, const nlohmann::ordered_json& v) const {
        try {
            return ArgDecoder<T>::decode(v);
        } catch (const yol::strict_json::DecodeError& e) {
            throw CommandError{invalid_text(key, e.what())};
        }
    }
    std::string invalid_text(std::string_view key, std::string_view why) const;

    std::string command_;
    nlohmann::ordered_json raw_;
};

using CommandBody = std::function<asio::awaitable<CommandResult>(App&, const Args&)>;

class CommandTable {
public:
    // Names are unique; adding one twice is a programming error (throws std::logic_error).
    void add(std::string name, CommandBody body);
    // Exact, case-sensitive lookup.
    const CommandBody* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandBody, std::less<>> bodies_;
};

}  // namespace yol::app
