
/*
 * Draws text as a QR code in SVG, one unit square per dark module. For an invite, the text is
 * encoded first, and a code that would be too large becomes an error result.
 */
#include <string>

#include <qrcodegen.hpp>

#include "yol/pairing/invite.hpp"
#include "yol/pairing/qr_svg.hpp"

namespace yol::pairing {

namespace {

// Light margin in modules, on all four sides: a 21-module code gets a 29-unit view box.
constexpr int kQuietZone = 4;

std::string svg_of(const qrcodegen::QrCode& qr) {
    const int size = qr.getSize();
    const std::string d = std::to_string(size + 2 * kQuietZone);
    std::string svg;
    svg.reserve(4096);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + d + " " + d + "\" stroke=\"none\">\n";
    svg += "  <rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "  <path fill=\"#000000\" d=\"";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr.getModule(x, y)) continue;
            // Module (0, 0) becomes "M4,4h1v1h-1z", a closed unit square.
            svg += 'M';
            svg += std::to_string(x + kQuietZone);
            svg += ',';
            svg += std::to_string(y + kQuietZone);
            svg += "h1v1h-1z";
        }
    }
    svg += "\"/>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace

// Throws data_too_long when the text doesn't fit; invite_qr_svg catches that.
std::string qr_svg(std::string_view text) {
    return svg_of(qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM));
}

Result<std::string, PairingError> invite_qr_svg(const PairingInvite& invite) {
    auto text = encode_invite(invite);
    if (!text) return unexpected(std::move(text.error()));
    try {
        return qr_svg(*text);
    } catch (const qrcodegen::data_too_long& e) {
        return unexpected(PairingError::internal(std::string("qr code capacity exceeded: ") + e.what()));
    }
}

}  // namespace yol::pairing
