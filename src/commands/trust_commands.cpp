// The safety number as a QR code, so two devices can compare it by camera as well as aloud.
// The code carries "YOL-SN-V1 " and the 35-character number; nothing secret.
#include <string>

#include "yol/app/identity_access.hpp"
#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/pairing/qr_svg.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSafetyQrPrefix = "YOL-SN-V1 ";

asio::awaitable<CommandResult> pairing_safety_qr(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return CommandResult::failure(std::move(kp).error());
    auto their = paired_peer_key(app.peers(), peer_id, KeyLengthText::Not32);
    if (!their) co_return CommandResult::failure(std::move(their).error());

    const std::string number = yol::identity::safety_number(kp->public_key, *their);
    const std::string text = kSafetyQrPrefix + number;
    Json out = Json::object();
    out["safety_number"] = number;
    out["qr_text"] = text;
    out["qr_svg"] = yol::pairing::qr_svg(text);  // 45 characters: always fits
    co_return CommandResult::success(std::move(out));
}

}  // namespace

void register_trust_commands(CommandTable& table) { table.add("pairing_safety_qr", pairing_safety_qr); }

}  // namespace yol::app
