// What this device told its peers of its relays: the file (older, damaged and missing forms
// read), and the relays a change left, kept for a day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "yol/delivery/announced_relays.hpp"

namespace {

namespace d = yol::delivery;
using yol::relay::RelayEndpoint;

const RelayEndpoint kR1{"r1.example", 7892, std::string(64, '1')};
const RelayEndpoint kR2{"r2.example", 7892, std::string(64, '2')};
const RelayEndpoint kR3{"r3.example", 7000, std::string(64, '3')};
constexpr std::uint64_t kHour = 60 * 60 * 1000;

TEST(AnnouncedRelays, TheFileKeepsMarksAndLeftRelaysAndUnreadableFormsReadAsNothing) {
    yol::test::TempDir dir;
    const auto path = d::announced_relays_path(dir.path());
    EXPECT_EQ(d::load_announced_relays(path), d::AnnouncedRelays{}) << "no file yet";

    const d::AnnouncedRelays state{{{"aa", d::relays_digest("x")}}, {{kR1, 5}, {kR2, 7}}};
    ASSERT_FALSE(d::save_announced_relays(path, state));
    EXPECT_EQ(d::load_announced_relays(path), state);

    const struct {
        const char* what;
        const char* text;
        d::AnnouncedRelays expected;
    } cases[] = {
        {"not JSON", "{", {}},
        {"not an object", "[]", {}},
        {"told only (no left list)", R"({"told":{"aa":"00"}})", {{{"aa", "00"}}, {}}},
        {"a bad entry among good ones",
         R"({"told":{"aa":1,"bb":"01"},"left":[{"host":"r1.example","port":0,"public_key_hex":"1","left_at":1},)"
         R"({"host":"r2.example","port":7892,"public_key_hex":"22","left_at":9,"later":true}],"later":{}})",
         {{{"bb", "01"}}, {{{"r2.example", 7892, "22"}, 9}}}},
    };
    for (const auto& c : cases) {
        yol::test::write_file(path, c.text);
        EXPECT_EQ(d::load_announced_relays(path), c.expected) << c.what;
    }
}

TEST(AnnouncedRelays, LeftRelaysAreKeptForADayAndForgottenWhenListedAgain) {
    d::AnnouncedRelays s;
    d::note_left_relays(s, {kR1}, {kR2}, 1 * kHour);
    d::note_left_relays(s, {kR2}, {kR3}, 2 * kHour);
    EXPECT_EQ(d::left_relays_in_force(s, 3 * kHour), (std::vector<RelayEndpoint>{kR2, kR1})) << "latest left first";
    EXPECT_EQ(d::left_relays_in_force(s, 25 * kHour), (std::vector<RelayEndpoint>{kR2})) << "R1 left 24 h ago";
    EXPECT_EQ(d::left_relays_in_force(s, 26 * kHour), std::vector<RelayEndpoint>{});

    // Back to R1: it is a home relay again, no longer a left one; a later change drops the expired.
    d::note_left_relays(s, {kR3}, {kR1}, 3 * kHour);
    EXPECT_EQ(d::left_relays_in_force(s, 3 * kHour), (std::vector<RelayEndpoint>{kR3, kR2}));
    d::note_left_relays(s, {}, {kR1}, 40 * kHour);
    EXPECT_TRUE(s.left.empty());
}

}  // namespace
