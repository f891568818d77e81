/*
 * Overwrites secrets in place, walking a JSON value recursively down to its strings, numbers and
 * binary data.
 */
#include "lib/wipe.hpp"

#include <sodium.h>

#include <cstdint>

namespace yol::app {

void wipe_string(std::string& s) noexcept {
    // The bytes past size() may still hold an earlier, longer content.
    s.resize(s.capacity());
    // sodium_memzero is not optimised away, as a plain memset before clear() could be.
    sodium_memzero(s.data(), s.size());
    s.clear();
}

void wipe_json(nlohmann::ordered_json& j) noexcept {
    using Json = nlohmann::ordered_json;
    switch (j.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            // Iterating an object yields its values, so member names stay.
            for (auto& value : j) wipe_json(value);
            break;
        case Json::value_t::string:
            wipe_string(j.get_ref<std::string&>());
            break;
        case Json::value_t::number_unsigned:
            // get_ref throws on a mismatched type, which would end the process in this noexcept
            // function; hence one case per number kind.
            j.get_ref<std::uint64_t&>() = 0;
            break;
        case Json::value_t::number_integer:
            j.get_ref<std::int64_t&>() = 0;
            break;
        case Json::value_t::number_float:
            j.get_ref<double&>() = 0;
            break;
        case Json::value_t::binary:
            sodium_memzero(j.get_binary().data(), j.get_binary().size());
            break;
        default:
            break;
    }
}

}  // namespace yol::app
