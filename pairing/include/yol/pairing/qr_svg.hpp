// A QR code as a small SVG: one path of unit squares on a white field with a four-module quiet zone.
#pragma once

#include <string>
#include <string_view>

namespace yol::pairing {

// Smallest version at level M (raised while the data still fits), best mask. Throws
// qrcodegen::data_too_long when the text does not fit any version.
std::string qr_svg(std::string_view text);

}  // namespace yol::pairing
