// Which link a device key holds: one per key, a newer one replaces it, and only the holder's
// end forgets it.
#include <gtest/gtest.h>

#include <vector>

#include "yol/relay/server/link_registry.hpp"

namespace {

using namespace yol::relay::server;

Key32 key(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

struct Heard {
    int link;
    Key32 from;
    EnvelopeId id;
};

TEST(LinkRegistryTest, OneLinkPerKeyAndOnlyItsOwnRings) {
    LinkRegistry links;
    std::vector<Heard> heard;
    auto ring_for = [&](int link) {
        return [&heard, link](const Key32& from, const EnvelopeId& id) { heard.push_back({link, from, id}); };
    };
    EXPECT_FALSE(links.attach(key(1), 10, ring_for(10)).has_value());
    EXPECT_FALSE(links.attach(key(2), 20, ring_for(20)).has_value());
    EnvelopeId id{};
    id.fill(7);
    EXPECT_TRUE(links.ring(key(1), key(9), id));
    EXPECT_FALSE(links.ring(key(3), key(9), id)) << "no link for that mailbox";
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].link, 10);
    EXPECT_EQ(heard[0].from, key(9));
    EXPECT_EQ(heard[0].id, id);

    // A second attach of key 1 replaces the first; the first's late end leaves it in place.
    EXPECT_EQ(links.attach(key(1), 11, ring_for(11)), std::optional<LinkRegistry::LinkId>(10));
    EXPECT_FALSE(links.detach(key(1), 10));
    EXPECT_TRUE(links.ring(key(1), key(9), id));
    EXPECT_EQ(heard.back().link, 11);
    EXPECT_EQ(links.size(), 2u);

    EXPECT_TRUE(links.detach(key(1), 11));
    EXPECT_FALSE(links.ring(key(1), key(9), id));
    EXPECT_EQ(links.all(), std::vector<LinkRegistry::LinkId>{20});
}

}  // namespace
