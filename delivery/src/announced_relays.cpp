/*
 * Keeps a small JSON file with a digest per id and a list of left relays, each with the time it
 * was left. Loading tolerates a missing or damaged file by returning less state, or none. Changes
 * go through update_announced_relays, which loads, applies the caller's change and saves under one
 * lock. The two functions on left relays work on the loaded state in memory and share one expiry
 * test, so what they drop or skip agrees.
 */
#include "yol/delivery/announced_relays.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"

namespace yol::delivery {

namespace {

using Json = nlohmann::ordered_json;

// Adding to the stored time, not subtracting it from now, keeps the unsigned arithmetic from
// wrapping when the clock was set back. A relay expires at exactly left_at_ms + kLeftRelayKeepMs.
bool kept(const LeftRelay& l, std::uint64_t now_ms) { return l.left_at_ms + kLeftRelayKeepMs > now_ms; }

}  // namespace

std::filesystem::path announced_relays_path(const std::filesystem::path& data_dir) {
    return data_dir / "relay-announcements.json";
}

AnnouncedRelays load_announced_relays(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so it
    // reads as an empty state.
    const Json j = Json::parse(text, nullptr, false);
    AnnouncedRelays state;
    if (!j.is_object()) return state;
    // Members of the wrong type are skipped one by one: what is readable still counts.
    if (const auto told = j.find("told"); told != j.end() && told->is_object())
        for (const auto& [id, digest] : told->items())
            if (digest.is_string()) state.told[id] = digest.get<std::string>();
    if (const auto left = j.find("left"); left != j.end() && left->is_array())
        for (const auto& e : *left) {
            // The object test must come first, since value() throws on other types. A missing
            // member becomes null and fails its type test.
            if (!e.is_object() || !e.value("host", Json()).is_string() || !e.value("port", Json()).is_number_unsigned() ||
                !e.value("public_key_hex", Json()).is_string() || !e.value("left_at", Json()).is_number_unsigned())
                continue;
            const auto port = e["port"].get<std::uint64_t>();
            // Checked while still 64 bits wide: 65979 would otherwise narrow to port 443.
            if (port == 0 || port > 65535) continue;
            state.left.push_back({{e["host"].get<std::string>(), static_cast<std::uint16_t>(port),
                                   e["public_key_hex"].get<std::string>()},
                                  e["left_at"].get<std::uint64_t>()});
        }
    return state;
}

std::optional<std::string> save_announced_relays(const std::filesystem::path& path, const AnnouncedRelays& state) {
    // Created explicitly as object and array, so empty state is written as {} and [] and not as
    // null.
    Json told = Json::object();
    for (const auto& [id, digest] : state.told) told[id] = digest;
    Json left = Json::array();
    for (const auto& l : state.left)
        left.push_back(Json{{"host", l.relay.host}, {"port", l.relay.port}, {"public_key_hex", l.relay.static_pk_hex},
                            {"left_at", l.left_at_ms}});
    const Json j = {{"told", std::move(told)}, {"left", std::move(left)}};
    if (auto failed = write_file_atomic(path, j.dump(2) + "\n")) return "relay announcements: " + failed->os_text;
    return std::nullopt;
}

std::optional<std::string> update_announced_relays(const std::filesystem::path& path,
                                                   const std::function<void(AnnouncedRelays&)>& change) {
    // Shared by all paths and not recursive: `change` must not call this function again.
    static std::mutex m;
    std::lock_guard lock(m);
    const AnnouncedRelays before = load_announced_relays(path);
    AnnouncedRelays after = before;
    change(after);
    // An unchanged state costs no write, and nullopt then means success just as after a save.
    if (after == before) return std::nullopt;
    return save_announced_relays(path, after);
}

std::string relays_digest(const std::string& payload) {
    // Unkeyed 16-byte hash, so 32 hex characters; it covers the exact bytes, so a reordered
    // payload counts as different.
    std::array<unsigned char, 16> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       nullptr, 0);
    return hex_encode(out);
}

void note_left_relays(AnnouncedRelays& state, const std::vector<relay::RelayEndpoint>& left,
                      const std::vector<relay::RelayEndpoint>& now, std::uint64_t now_ms) {
    auto listed = [](const std::vector<relay::RelayEndpoint>& list, const relay::RelayEndpoint& r) {
        return std::find(list.begin(), list.end(), r) != list.end();
    };
    // Relays in `left` are dropped here too, so that adding them below restarts their time without
    // a second entry.
    std::erase_if(state.left, [&](const LeftRelay& l) { return !kept(l, now_ms) || listed(now, l.relay) || listed(left, l.relay); });
    for (const auto& r : left) state.left.push_back({r, now_ms});
}

std::vector<relay::RelayEndpoint> left_relays_in_force(const AnnouncedRelays& state, std::uint64_t now_ms) {
    std::vector<LeftRelay> kept_now;
    for (const auto& l : state.left)
        if (kept(l, now_ms)) kept_now.push_back(l);
    // Newest first; stable, so relays left at the same moment keep their stored order.
    std::stable_sort(kept_now.begin(), kept_now.end(),
                     [](const LeftRelay& a, const LeftRelay& b) { return a.left_at_ms > b.left_at_ms; });
    std::vector<relay::RelayEndpoint> out;
    for (const auto& l : kept_now) out.push_back(l.relay);
    return out;
}

}  // namespace yol::delivery
