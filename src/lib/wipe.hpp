// Wiping what a request or an answer carried: every string's bytes and every number of a
// JSON value, overwritten in place before the memory goes back to the allocator.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace yol::app {

// Zeroes the whole buffer (up to its capacity) and leaves the string empty.
void wipe_string(std::string& s) noexcept;

// Zeroes every string and number inside `j`, keeping its shape.
void wipe_json(nlohmann::ordered_json& j) noexcept;

// A secret text (a phrase, a key in hex) wiped when it goes out of scope.
struct WipedText {
    std::string text;
    ~WipedText() { wipe_string(text); }
};

}  // namespace yol::app
