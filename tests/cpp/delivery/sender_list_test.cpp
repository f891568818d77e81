// The device's list of senders on the relay: sent when it changed, and an older relay that does
// not know the request (or a relay that cannot be reached) never stops the device.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/fake_relay.hpp"
#include "yol/delivery/sender_list.hpp"

namespace {

namespace rl = yol::relay;
using yol::Key32;
using yol::test::FakeRelay;

Key32 key_of(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

// The lists of senders the relay received, in order.
std::vector<std::vector<rl::Bytes>> lists(const FakeRelay& relay) {
    std::vector<std::vector<rl::Bytes>> out;
    for (const auto& raw : relay.requests())
        if (auto m = rl::decode_relay_message(raw); m)
            if (const auto* l = std::get_if<rl::AcceptSenders>(&*m)) out.push_back(l->senders);
    return out;
}

void keep(FakeRelay& relay, yol::delivery::PublishedSenders& published, std::vector<Key32> keys) {
    asio::io_context io;
    rl::RelayClient client(io.get_executor(), relay.endpoint(), yol::test::random_key_pair(), relay.public_key());
    asio::co_spawn(io, yol::delivery::keep_sender_list(published, client, std::move(keys)),
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    io.run();
}

TEST(SenderList, SentWhenItChangesAndNotBefore) {
    FakeRelay relay;
    relay.script([](const rl::Bytes& raw) -> std::optional<rl::Bytes> {
        auto m = rl::decode_relay_message(raw);
        const auto* l = m ? std::get_if<rl::AcceptSenders>(&*m) : nullptr;
        return rl::encode_relay_message(rl::AcceptSendersResult{l ? static_cast<std::uint32_t>(l->senders.size()) : 0u});
    });
    yol::delivery::PublishedSenders published;
    const rl::Bytes a(32, 0xA1), b(32, 0xB2);

    keep(relay, published, {});  // no peers, nothing told: the relay assumes no list already
    keep(relay, published, {key_of(0xA1), key_of(0xB2)});
    keep(relay, published, {key_of(0xA1), key_of(0xB2)});  // unchanged: not sent again
    keep(relay, published, {key_of(0xA1)});                  // unpaired
    keep(relay, published, {});                              // the last one unpaired: the list is dropped
    EXPECT_EQ(lists(relay), (std::vector<std::vector<rl::Bytes>>{{a, b}, {a}, {}}));
}

TEST(SenderList, AnOlderRelaysRefusalIsAcceptedAndALostConnectionTriedAgain) {
    FakeRelay old_relay;  // answers as a relay that does not know the request
    old_relay.reply_with(rl::Error{"bad-request", "decode: unknown variant `accept-senders-v1`, expected one of "
                                                  "`deliver-v1`, `deliver-result-v1`"});
    yol::delivery::PublishedSenders published;
    keep(old_relay, published, {key_of(1)});
    keep(old_relay, published, {key_of(1)});
    EXPECT_EQ(lists(old_relay).size(), 1u) << "not asked again in the same run";
    EXPECT_TRUE(published.current({key_of(1)}));

    FakeRelay gone;  // closes every connection without an answer
    gone.script([](const rl::Bytes&) { return std::optional<rl::Bytes>(); });
    yol::delivery::PublishedSenders unsent;
    keep(gone, unsent, {key_of(2)});
    keep(gone, unsent, {key_of(2)});
    EXPECT_EQ(lists(gone).size(), 2u) << "a connection that failed is tried at the next sync";
    EXPECT_FALSE(unsent.current({key_of(2)}));
}

}  // namespace
