/*
 * Checks, loads, saves and deletes the home relay settings file. The first relay sits at the top
 * level of the document, and further ones go into the fallbacks array. make_relay_setting holds
 * the rules for one relay, and loading passes each entry through it. Saving and clearing take the
 * same mutex, and errors from load, save and clear carry a common prefix.
 */
#include "yol/stores/relay_setting.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/strict_json.hpp"
#include "yol/stores/json_file.hpp"

namespace fs = std::filesystem;

namespace yol::stores {

namespace {

using Json = nlohmann::ordered_json;
namespace sj = yol::strict_json;

// Two saves at once would share one temporary file name.
std::mutex& file_mutex() {
    // Built on the first call; C++ makes that initialisation thread-safe. It orders threads of
    // this process only, not other processes.
    static std::mutex m;
    return m;
}

std::string prefixed(std::string_view what) { return "relay settings: " + std::string(what); }

}  // namespace

Result<RelaySetting, std::string> make_relay_setting(std::string_view host, std::uint64_t port,
                                                     std::string_view public_key_hex) {
    if (host.empty()) return unexpected(std::string("relay host is empty"));
    // unsigned char keeps bytes from 0x80 up as large values; as negative chars they would meet c
    // <= 0x20 and be refused.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f) return unexpected(std::string("relay host contains a space or control character"));
    if (host.size() > kMaxRelayHostLen) return unexpected(std::string("relay host is longer than 253 characters"));
    if (port == 0 || port > 65535) return unexpected("relay port must be 1 to 65535 (got " + std::to_string(port) + ")");
    Key32 key{};
    // The length is tested first, so decoding starts only with text that fills the key exactly; a
    // true result from hex_decode_into means failure.
    if (public_key_hex.size() != 2 * key.size() || hex_decode_into(public_key_hex, key))
        return unexpected(std::string("relay public key must be 64 hexadecimal characters"));
    RelaySetting s;
    s.host = std::string(host);
    s.port = static_cast<std::uint16_t>(port);
    // Encoding the decoded bytes again gives one spelling, so the same key typed in either case is
    // stored alike.
    s.public_key_hex = hex_encode(key);  // stored in lower case
    return s;
}

namespace {

// A hand-edited file gets the same checks as the command's arguments.
RelaySetting read_entry(const sj::Record& r) {
    auto setting = make_relay_setting(sj::read_string(r.required("host")), sj::read_u64(r.required("port")),
                                      sj::read_string(r.required("public_key_hex")));
    // Thrown so that load_relay_settings handles a refused value in the same catch as other
    // decoding failures.
    if (!setting) throw sj::DecodeError(setting.error());
    return std::move(*setting);
}

void write_entry(Json& j, const RelaySetting& setting) {
    j["host"] = setting.host;
    j["port"] = setting.port;
    j["public_key_hex"] = setting.public_key_hex;
}

}  // namespace

Result<std::optional<HomeRelaySettings>, std::string> load_relay_settings(const fs::path& path) {
    auto text = read_store_file(path);
    if (!text) return unexpected(prefixed(text.error().text));
    if (!*text) return std::optional<HomeRelaySettings>{};
    auto doc = sj::parse(**text);
    if (!doc) return unexpected(prefixed(doc.error()));
    try {
        sj::Record r(*doc, "struct RelaySetting", {"format", "host", "port", "public_key_hex", "fallbacks"});
        const std::string format = sj::read_string(r.required("format"));
        // Comes before the relay fields are read, so a file in another format is named as such
        // instead of failing on a host or key value.
        if (format != kRelaySettingSchema)
            return unexpected(prefixed("unsupported format: " + format + " (expected " +
                                       std::string(kRelaySettingSchema) + ")"));
        HomeRelaySettings relays{read_entry(r)};
        if (const Json* fallbacks = r.optional("fallbacks")) {
            if (!fallbacks->is_array()) sj::invalid_type(*fallbacks, "a sequence");
            for (const auto& entry : *fallbacks)
                relays.push_back(read_entry(sj::Record(entry, "struct RelaySetting", {"host", "port", "public_key_hex"})));
        }
        // The count includes the top-level relay, so at most kMaxHomeRelays - 1 fallbacks fit.
        if (relays.size() > kMaxHomeRelays)
            return unexpected(prefixed("at most " + std::to_string(kMaxHomeRelays) + " relays"));
        return std::optional<HomeRelaySettings>(std::move(relays));
    } catch (const sj::DecodeError& e) {
        return unexpected(prefixed(e.what()));
    }
}

Result<void, std::string> save_relay_settings(const fs::path& path, const HomeRelaySettings& relays) {
    // An empty list is refused because front() below needs an element; clear_relay_setting is the
    // way to have no relay.
    if (relays.empty() || relays.size() > kMaxHomeRelays)
        return unexpected(prefixed("one to " + std::to_string(kMaxHomeRelays) + " relays"));
    Json j = Json::object();
    j["format"] = std::string(kRelaySettingSchema);
    write_entry(j, relays.front());
    // A single relay leaves the key out; load reads that as a list of one.
    if (relays.size() > 1) {
        Json fallbacks = Json::array();
        for (auto it = relays.begin() + 1; it != relays.end(); ++it) {
            Json entry = Json::object();
            write_entry(entry, *it);
            fallbacks.push_back(std::move(entry));
        }
        j["fallbacks"] = std::move(fallbacks);
    }
    const std::string text = render_document(j);
    std::lock_guard lock(file_mutex());
    if (auto err = write_file_atomic(path, text)) return unexpected(prefixed(err->os_text));
    return {};
}

Result<void, std::string> clear_relay_setting(const fs::path& path) {
    std::lock_guard lock(file_mutex());
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    fs::remove(path, ec);
    if (ec) return unexpected(prefixed(ec.message()));
    return {};
}

}  // namespace yol::stores
