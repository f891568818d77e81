// The names every store's reader and writer uses (private to the stores).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "yol/base/strict_json.hpp"

namespace yol::stores {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using strict_json::DecodeError;
using strict_json::Record;
using strict_json::read_string;
using strict_json::read_u64;

// An enum's stored texts, one table per enum.
template <class E, std::size_t N>
using TextTable = std::array<std::pair<E, std::string_view>, N>;

template <class E, std::size_t N>
std::string_view text_of(const TextTable<E, N>& table, E v) {
    for (const auto& [value, text] : table)
        if (value == v) return text;
    return {};
}

// The value a stored text names; nullopt for a text the table does not know.
template <class E, std::size_t N>
std::optional<E> value_of(const TextTable<E, N>& table, std::string_view text) {
    for (const auto& [value, name] : table)
        if (name == text) return value;
    return std::nullopt;
}

// The value of a stored text; a text the table does not know is damage (DecodeError).
template <class E, std::size_t N>
E from_text(const TextTable<E, N>& table, const std::string& text, const char* what) {
    if (const auto value = value_of(table, text)) return *value;
    throw DecodeError(std::string("unknown ") + what + " `" + text + "`");
}

}  // namespace yol::stores
