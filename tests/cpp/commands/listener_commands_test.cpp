// The QR card's listener as the page sees it: its outcome (a re-paired known peer is a
// success) and cancelling it. Every listener binds 127.0.0.1 (YOL_ADVERTISE_ADDR).
#include <chrono>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "yol/base/encoding.hpp"

namespace {

using yol::app::CommandResult;
using yol::test::AppHarness;
using yol::test::ScopedEnv;
using yol::test::show;
using Json = nlohmann::ordered_json;

// Polls the status command until its state is `state` (fails the test after 10 s).
Json wait_state(AppHarness& h, const std::string& state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Json last;
    do {
        auto r = h.run("pairing_qr_status");
        EXPECT_TRUE(r.ok) << show(r);
        last = r.value;
        if (last["state"] == state) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "state never became " << state << ": " << last.dump();
    return last;
}

class QrListener : public ::testing::Test {
protected:
    ScopedEnv advertise_{"YOL_ADVERTISE_ADDR", "127.0.0.1"};
    AppHarness a_, b_;

    Json show_qr(AppHarness& h) {
        auto r = h.run("pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}});
        EXPECT_TRUE(r.ok) << show(r);
        return r.value;
    }
    CommandResult accept(AppHarness& h, const Json& card) {
        return h.run("pairing_accept_invite", {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
    }
};

TEST_F(QrListener, RepairingAKnownPeerReportsPairedEveryTime) {
    EXPECT_EQ(a_.run("pairing_qr_status").value.dump(), R"({"state":"none","peer":null,"error":null})");
    for (int round = 0; round < 2; ++round) {
        Json card = show_qr(a_);
        EXPECT_EQ(wait_state(a_, "waiting")["peer"], nullptr);
        auto paired = accept(b_, card);
        ASSERT_TRUE(paired.ok) << show(paired);
        // The second round pairs a peer already in the store: still a success.
        Json status = wait_state(a_, "paired");
        EXPECT_EQ(status["peer"]["id"], b_.run("pairing_own_public_hex").value) << round;
        EXPECT_EQ(status["peer"]["peer_name"], "Bob");
        EXPECT_EQ(status["peer"]["safety_number"], paired.value["safety_number"]);
        EXPECT_EQ(status["error"], nullptr);
    }
    EXPECT_EQ(a_.run("pairing_peers_list").value.size(), 1u);
}

TEST_F(QrListener, CancelEndsEveryWaitingListenerWithoutAnEvent) {
    Json first = show_qr(a_), second = show_qr(a_);
    ASSERT_EQ(a_.app->background_count(), 2u);

    auto cancelled = a_.run("pairing_cancel_qr");
    ASSERT_TRUE(cancelled.ok) << show(cancelled);
    EXPECT_EQ(cancelled.value.dump(), R"({"cancelled":2})");
    EXPECT_TRUE(a_.app->wait_background(std::chrono::seconds(5)));
    EXPECT_EQ(wait_state(a_, "cancelled")["error"], nullptr);
    EXPECT_TRUE(a_.shell.events().empty());

    // Nobody listens any more: the invite cannot be accepted.
    for (const Json* card : {&first, &second}) {
        asio::io_context ctx;
        asio::ip::tcp::socket probe(ctx);
        asio::error_code ec;
        probe.connect({asio::ip::address_v4::loopback(), (*card)["listen_port"].get<std::uint16_t>()}, ec);
        EXPECT_EQ(ec, asio::error::connection_refused);
    }
    EXPECT_EQ(accept(b_, second).error.rfind("could not connect to any advertised address: ", 0), 0u);

    // Nothing left to cancel; a new card works as before.
    EXPECT_EQ(a_.run("pairing_cancel_qr").value.dump(), R"({"cancelled":0})");
    Json third = show_qr(a_);
    EXPECT_EQ(wait_state(a_, "waiting")["state"], "waiting");
    ASSERT_TRUE(accept(b_, third).ok);
    wait_state(a_, "paired");
}

TEST_F(QrListener, AFailedAttemptIsReportedWithItsError) {
    Json card = show_qr(a_);
    {
        // A port scan does not use the card up...
        asio::io_context ctx;
        asio::ip::tcp::socket probe(ctx);
        probe.connect({asio::ip::address_v4::loopback(), card["listen_port"].get<std::uint16_t>()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a_.run("pairing_qr_status").value["state"], "waiting");
    // ...a device that completes the handshake and then sends no Identity does.
    const std::string a_id = card["own_public_hex"];
    const auto key = yol::hex_decode(a_id);
    ASSERT_TRUE(key);
    ASSERT_TRUE(b_.peers.store.with([&](yol::stores::PeerStore& s) {
        s.upsert_peer({a_id, "Alice", "laptop", yol::base64url_encode(*key), "t", "t", yol::stores::Trust::Unverified,
                       {"127.0.0.1:" + std::to_string(card["listen_port"].get<std::uint16_t>())}});
    }));
    (void)b_.run("pairing_send_vault", {{"peerId", a_id}, {"vaultBytes", {1}}, {"filename", "f"}, {"note", nullptr}});
    Json status = wait_state(a_, "failed");
    EXPECT_EQ(status["peer"], nullptr);
    EXPECT_EQ(status["error"].get<std::string>().rfind("expected Identity, got ", 0), 0u) << status.dump();
    // An ended card has nothing to cancel and stays "failed".
    EXPECT_EQ(a_.run("pairing_cancel_qr").value.dump(), R"({"cancelled":0})");
    EXPECT_EQ(a_.run("pairing_qr_status").value["state"], "failed");
}

}  // namespace
