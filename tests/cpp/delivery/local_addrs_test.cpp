// The advertised address the user forces through the environment: an address alone, read the
// same strict way on every system (Winsock would take "1.2.3" and "01.2.3.4").
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "yol/base/socket_addr.hpp"
#include "yol/delivery/local_addrs.hpp"

namespace {

using yol::delivery::advertise_override;
using yol::delivery::kAdvertiseAddrEnv;
using yol::delivery::local_ipv4_addrs;
using yol::test::ScopedEnv;

TEST(AdvertiseOverride, AnAddressIsTakenAndAdvertisedWithThePort) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"127.0.0.1", "127.0.0.1:7000"},
        {"10.0.0.255", "10.0.0.255:7000"},
        {"::1", "[::1]:7000"},
        {"fd00::2", "[fd00::2]:7000"},
    };
    for (const auto& [text, advertised] : good) {
        // Set before both calls below: local_ipv4_addrs is given just a port, so the forced
        // address can reach it only through the environment. The scope ends with the iteration, so
        // the next text starts afresh.
        ScopedEnv env(kAdvertiseAddrEnv, text.c_str());
        auto forced = advertise_override();
        ASSERT_TRUE(forced) << text << ": " << forced.error();
        ASSERT_TRUE(*forced) << text;
        // The list holds the forced address and nothing else, so the override replaces what the
        // network interfaces would give. An IPv6 address gets brackets to keep its colons apart
        // from the one before the port: ::1 becomes [::1]:7000.
        EXPECT_EQ(local_ipv4_addrs(7000), std::vector<std::string>{advertised}) << text;
    }
}

TEST(AdvertiseOverride, UnsetIsNoOverrideAndAnythingButAnAddressIsRefused) {
    {
        ScopedEnv env(kAdvertiseAddrEnv, nullptr);
        auto none = advertise_override();
        // Unset is a success that holds no value, while a bad text in the loop below is an error.
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    for (const std::string text : {"1.2.3", "01.2.3.4", "1.2.3.04", "0x7f.0.0.1", "1.2.3.4.5", "256.0.0.1",
                                   "127.1", "1.2.3.4 ", " 1.2.3.4", "localhost", "[::1]", "fe80::1%1", "1.2.3.4:80",
                                   "::ffff:01.2.3.4", "::ffff:1.2.3", ":: 1"}) {
        ScopedEnv env(kAdvertiseAddrEnv, text.c_str());
        auto forced = advertise_override();
        ASSERT_FALSE(forced) << text;
        EXPECT_EQ(forced.error(), std::string(kAdvertiseAddrEnv) + " is not an IP address: " + text);
    }
}

TEST(ParseIpAddress, KeepsTheAddressItRead) {
    const auto v4 = yol::parse_ip_address("192.168.1.20");
    ASSERT_TRUE(v4 && v4->is_v4());
    EXPECT_EQ(v4->to_string(), "192.168.1.20");
    const auto v6 = yol::parse_ip_address("::ffff:10.0.0.1");
    ASSERT_TRUE(v6 && v6->is_v6());
    EXPECT_EQ(v6->to_string(), "::ffff:10.0.0.1");
    EXPECT_FALSE(yol::parse_ip_address(std::string("1.2.3.4\0", 8)));
}

}  // namespace
