// The safety number as a QR code: the same number pairing_safety_number gives, the code's
// text is the number behind a fixed prefix, and the errors are those of the number.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "yol/base/encoding.hpp"

namespace {

using yol::test::AppHarness;
using yol::test::show;
using Json = nlohmann::ordered_json;

TEST(SafetyQr, CarriesTheSafetyNumber) {
    AppHarness h;
    const std::vector<std::uint8_t> key(32, 9);
    const std::string id = yol::hex_encode(key);
    ASSERT_TRUE(h.run("pairing_own_public_hex").ok);
    ASSERT_TRUE(h.peers.store.with([&](yol::stores::PeerStore& s) {
        yol::stores::StoredPeer p;
        p.id = id;
        p.name = "Ann";
        p.static_pk = yol::base64url_encode(key);
        s.upsert_peer(p);
    }));

    auto number = h.run("pairing_safety_number", {{"peerId", id}});
    ASSERT_TRUE(number.ok) << show(number);
    auto qr = h.run("pairing_safety_qr", {{"peerId", id}});
    ASSERT_TRUE(qr.ok) << show(qr);
    EXPECT_EQ(qr.value["safety_number"], number.value);
    EXPECT_EQ(qr.value["qr_text"], "YOL-SN-V1 " + number.value.get<std::string>());
    const std::string svg = qr.value["qr_svg"].get<std::string>();
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", 0), 0u) << svg.substr(0, 80);
    EXPECT_NE(svg.find("h1v1h-1z"), std::string::npos);

    const std::string other(64, 'c');
    EXPECT_EQ(show(h.run("pairing_safety_qr", {{"peerId", other}})), "error unknown peer: " + other);
    EXPECT_EQ(show(h.run("pairing_safety_qr")), "error command pairing_safety_qr missing required key peerId");
}

}  // namespace
