// The safety number as a QR code, so two devices can compare it by camera as well as aloud.
// The code carries "YOL-SN-V1 " and the 35-character number; nothing secret.
#include <string>

#include <qrcodegen.hpp>

#include "commands/identity_access.hpp"
#include "commands/registry.hpp"
#include "commands/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/identity/safety_number.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kQuietZone = 4;
constexpr const char* kSafetyQrPrefix = "YOL-SN-V1 ";

// One path of unit squares on a white field, as the invite's code is drawn.
std::string svg_of(const qrcodegen::QrCode& qr) {
    const int size = qr.getSize();
    const std::string d = std::to_string(size + 2 * kQuietZone);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + d + " " + d + "\" stroke=\"none\">\n";
    svg += "  <rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n  <path fill=\"#000000\" d=\"";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr.getModule(x, y)) continue;
            svg += 'M' + std::to_string(x + kQuietZone) + ',' + std::to_string(y + kQuietZone) + "h1v1h-1z";
        }
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

asio::awaitable<CommandResult> pairing_safety_qr(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return CommandResult::failure(std::move(kp).error());
    auto their = paired_peer_key(app.peers(), peer_id, KeyLengthText::Not32);
    if (!their) co_return CommandResult::failure(std::move(their).error());

    const std::string number = yol::identity::safety_number(kp->public_key, *their);
    const std::string text = kSafetyQrPrefix + number;
    const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    Json out = Json::object();
    out["safety_number"] = number;
    out["qr_text"] = text;
    out["qr_svg"] = svg_of(qr);
    co_return CommandResult::success(std::move(out));
}

}  // namespace

void register_trust_commands(CommandTable& table) { table.add("pairing_safety_qr", pairing_safety_qr); }

}  // namespace yol::app
