// Failover between home relays through the command layer, over loopback: a device sends chat
// messages one after another (every 20 ms) to a peer, through its home relays [R1, R2]; mid-stream
// R1 dies. Prints one JSON line per way of dying:
//   {"bench":"relay_failover", "death", "failover_ms", "goal_ms", "sent", "failed", "lost",
//    "on_r1", "on_r2", "slowest_send_ms"}
//     death: "kill" (SIGKILL: connections refused at once) or "freeze" (SIGSTOP: connections
//     accepted, never answered, so the handshake's step limit runs out).
//     failover_ms: from R1's death to the end of the first send that R2 took after it;
//     goal_ms: the connect limit plus 1 s.
//     lost: sends answered ok whose message is on neither relay afterwards (goal 0); failed: sends
//     answered with an error (shown as failed, not lost). on_r1/on_r2: messages found on each.
// Usage: bench_relay_failover [SECONDS_AFTER_FAILOVER]
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "local_relay.hpp"
#include "quiet_shell.hpp"
#include "yol/base/encoding.hpp"
#include "yol/noise/limits.hpp"
#include "yol/relay/client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace rl = yol::relay;

using yol::bench::QuietShell;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "relay_failover: %s\n", what.c_str());
    std::exit(1);
}

struct Send {
    Clock::time_point started, ended;
    bool ok = false;
    std::string msg_id;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Every chat message id waiting for `to` on the relay at 127.0.0.1:`port`, taken off it.
std::set<std::string> take_messages(asio::any_io_executor ex, const std::string& port, const std::string& pk_hex,
                                    const yol::KeyPair& to) {
    yol::Key32 relay_key{};
    if (yol::hex_decode_into(pk_hex, relay_key)) die("relay key");
    rl::RelayClient client(ex, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}, to,
                           relay_key);
    auto drain = [&]() -> asio::awaitable<std::set<std::string>> {
        std::set<std::string> ids;
        for (;;) {
            auto fetching = client.fetch(100);
            auto fetched = co_await std::move(fetching);
            if (!fetched) die("fetch: " + fetched.error().text());
            std::vector<rl::EnvelopeId> done;
            for (const auto& env : fetched->envelopes) {
                done.push_back(env.id);
                const auto record = Json::parse(env.envelope.begin(), env.envelope.end(), nullptr, false);
                if (record.is_object() && record.contains("msg_id")) ids.insert(record["msg_id"].get<std::string>());
            }
            if (!done.empty()) {
                auto acking = client.ack(std::move(done));
                (void)co_await std::move(acking);
            }
            if (!fetched->has_more || fetched->envelopes.empty()) co_return ids;
        }
    };
    return asio::co_spawn(ex, drain(), asio::use_future).get();
}

void run_once(const fs::path& root, const char* death, int sig, double seconds_after) {
    const fs::path dir = root / death;
    fs::create_directories(dir / "r1");
    fs::create_directories(dir / "r2");
    fs::create_directories(dir / "bob");
    auto r1 = std::make_unique<yol::bench::LocalRelay>(dir / "r1");
    yol::bench::LocalRelay r2(dir / "r2");
    const std::string r1_port = r1->port;

    yol::app::PeerState peers(dir / "bob/peers.json", yol::stores::PeerStore{});
    yol::app::ChatState chats(dir / "bob/chat-messages.json", yol::stores::ChatStore{});
    yol::app::Runtime runtime{2};
    QuietShell shell;
    auto app = std::make_unique<yol::app::App>(shell, peers, chats, runtime.executor());
    auto run = [&](const std::string& name, Json args) {
        std::promise<yol::app::CommandResult> p;
        auto f = p.get_future();
        app->invoke(name, std::move(args), [&p](yol::app::CommandResult r) { p.set_value(std::move(r)); });
        return f.get();
    };

    // Ann: a paired peer whose mailbox is read at the end.
    yol::KeyPair ann;
    crypto_box_keypair(ann.public_key.data(), ann.secret_key.data());
    const std::string ann_id = yol::hex_encode(ann.public_key);
    (void)peers.store.with([&](yol::stores::PeerStore& s) {
        yol::stores::StoredPeer p;
        p.id = ann_id;
        p.name = "Ann";
        p.device = "laptop";
        p.static_pk = yol::base64url_encode(ann.public_key);
        p.paired_at = p.last_seen_at = "2026-01-01T00:00:00.000000000Z";
        s.upsert_peer(p);
    });
    auto relay = [](const yol::bench::LocalRelay& r) {
        return Json{{"host", "127.0.0.1"}, {"port", std::stoi(r.port)}, {"publicKeyHex", r.pk_hex}};
    };
    if (auto set = run("relay_set_settings", {{"relays", {relay(*r1), relay(r2)}}}); !set.ok) die(set.error);

    std::vector<Send> sends;
    Clock::time_point died{};
    std::atomic<bool> dead{false};  // set after `died`
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        died = Clock::now();
        r1->signal(sig);
        dead.store(true);
    });
    // One send after another, as a person's device does; until R2 has taken sends for a while.
    std::optional<Clock::time_point> until;
    while (!until || Clock::now() < *until) {
        Send s;
        s.started = Clock::now();
        auto sent = run("chat_send", {{"peerId", ann_id}, {"text", "m" + std::to_string(sends.size())}});
        s.ended = Clock::now();
        s.ok = sent.ok;
        if (sent.ok) s.msg_id = sent.value.get<std::string>();
        sends.push_back(s);
        if (!until && dead.load() && s.ok && s.started > died)
            until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_after));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    killer.join();

    // R1 back with its mailbox (or thawed), to count what each relay holds.
    if (sig == SIGKILL) r1 = std::make_unique<yol::bench::LocalRelay>(dir / "r1", "127.0.0.1:" + r1_port);
    else r1->signal(SIGCONT);
    const auto on_r1 = take_messages(runtime.executor(), r1->port, r1->pk_hex, ann);
    const auto on_r2 = take_messages(runtime.executor(), r2.port, r2.pk_hex, ann);

    double failover_ms = -1, slowest_ms = 0;
    int failed = 0, lost = 0;
    for (const auto& s : sends) {
        slowest_ms = std::max(slowest_ms, ms_between(s.started, s.ended));
        if (!s.ok) {
            ++failed;
            continue;
        }
        if (!on_r1.contains(s.msg_id) && !on_r2.contains(s.msg_id)) ++lost;
        if (s.ended > died && on_r2.contains(s.msg_id) && failover_ms < 0) failover_ms = ms_between(died, s.ended);
    }
    const double goal_ms = std::chrono::duration<double, std::milli>(yol::noise::kConnectTimeout).count() + 1000;
    Json line{{"bench", "relay_failover"}, {"death", death}, {"failover_ms", failover_ms}, {"goal_ms", goal_ms},
              {"sent", sends.size()}, {"failed", failed}, {"lost", lost}, {"on_r1", on_r1.size()},
              {"on_r2", on_r2.size()}, {"slowest_send_ms", slowest_ms}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    app.reset();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) die("libsodium init failed");
    const double seconds_after = argc > 1 ? std::atof(argv[1]) : 1.0;
    // The home relays come from the setting alone.
    for (const char* name : {"YOL_RELAY_HOST", "YOL_RELAY_PORT", "YOL_RELAY_STATIC_PK_HEX"}) ::unsetenv(name);
    char tmpl[] = "/tmp/yol-bench-failover-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    const fs::path root(tmpl);
    run_once(root, "kill", SIGKILL, seconds_after);
    run_once(root, "freeze", SIGSTOP, seconds_after);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
