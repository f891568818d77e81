// yol-relay over loopback, as separate processes. Prints JSON lines:
//   {"bench":"relay_deliver", "store", "instances", "clients", "seconds", "deliveries",
//    "deliveries_per_s", "handshakes_per_s", "ratio"}
//     deliveries: each a full connect + Noise handshake + Deliver + reply, from concurrent clients,
//     spread over the instances; for store sqlite (one instance), postgresql (one and two
//     instances on one throw-away PostgreSQL 15 cluster). handshakes: initiator + responder
//     handshakes of the same crypto in this one process over a loopback connection, nothing else,
//     measured in the same run; ratio = deliveries_per_s / handshakes_per_s.
//   {"bench":"relay_abuse", "phase", "honest_requests", "honest_failed", "p50_ms", "p95_ms",
//    "p95_vs_idle", "attacker_...", "max_stored_bytes", "cap_bytes"}
//     an honest client on 127.0.0.1 (deliver, then fetch and ack as the recipient, five rounds a
//     second) with the relay's default limits, while 127.0.0.2 does nothing (idle), holds 1,100
//     slow connections (slow), 32 addresses in 32 other /24s hold 64 slow connections each, twice
//     what the relay takes in all (idle32), 127.0.0.2 floods deliveries to made-up keys (flood),
//     32 addresses in 32 /24s deliver from fresh sender keys into the honest recipient's mailbox
//     (keyflood; the recipient listed its sender first) or fill made-up mailboxes (madeup).
//   {"bench":"disk_sync", "seconds", "syncs", "p50_us", "p90_us", "p99_us"}
//     fdatasync of a 4 KiB overwrite in PARENT_DIR, one after another, right after the SQLite run:
//     the floor under each of its group commits (a delivery is answered once it is on disk).
//   {"bench":"relay_idle_memory", "idle_connections", "rss_before_kib", "rss_idle_kib",
//    "kib_per_connection", "served_while_idle", "request_ms"}
//     idle: connections that finished the handshake and send nothing; one delivery is made meanwhile.
// Usage: bench_relay_throughput [SECONDS] [CLIENTS] [IDLE] [PARENT_DIR]
//   PARENT_DIR (default /tmp) holds the databases; every delivery commit is an fsync there.
//   YOL_RELAY_BENCH=abuse runs only relay_abuse; YOL_RELAY_PHASES=idle,idle32 only those phases.
//   Each phase's attack runs in a child process at nice YOL_ATTACK_NICE (default 10), as another machine would: its own CPU use is not the relay's.
//   YOL_RELAY_BIN, when set, is the yol-relay to run instead of this build's (to compare builds).
//   PostgreSQL runs as the `postgres` user (run this as root), from /usr/lib/postgresql/15/bin.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include "relay_bench_support.hpp"
#include "support/postgres.hpp"
#include "yol/noise/channel.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/wire.hpp"

extern char** environ;

namespace {

using namespace yol;
using namespace yol::noise;
using yol::relay::Bytes;
using yol::relay::RelayClient;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace yol::bench;

// Handshakes per second with both ends in this process on one thread.
double handshake_rate(double seconds) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const KeyPair a = random_keypair();
    const KeyPair b = random_keypair();
    long done = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        bool ok_i = false, ok_r = false;
        auto init = [](tcp::socket s, const KeyPair& own, Key32 peer, bool& ok) -> asio::awaitable<void> {
            auto ch = co_await initiator_handshake(std::move(s), own, peer);
            ok = ch.has_value();
        };
        auto resp = [](tcp::socket s, const KeyPair& own, bool& ok) -> asio::awaitable<void> {
            auto ch = co_await responder_handshake(std::move(s), own);
            ok = ch.has_value();
        };
        asio::co_spawn(io, init(std::move(client), a, b.public_key, ok_i), rethrow);
        asio::co_spawn(io, resp(std::move(server), b, ok_r), rethrow);
        io.restart();
        io.run();
        if (!ok_i || !ok_r) {
            std::fprintf(stderr, "in-process handshake failed\n");
            std::exit(1);
        }
        ++done;
    }
    return done / seconds_since(start);
}

struct DeliveryCount {
    long ok = 0;
    long failed = 0;
    std::string first_error;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// How long this file system takes to make a small overwrite durable, as a WAL commit needs.
void print_disk_sync(const std::filesystem::path& dir, double seconds) {
    const auto path = dir / "sync-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<unsigned char> page(4096, 0x5a);
    std::vector<double> us;
    if (::pwrite(fd, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size()) && ::fsync(fd) == 0) {
        const auto start = Clock::now();
        while (seconds_since(start) < seconds) {
            page[0]++;
            if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) break;
            const auto t0 = Clock::now();
            if (::fdatasync(fd) != 0) break;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    ::close(fd);
    std::filesystem::remove(path);
    if (us.empty()) return;
    std::printf("{\"bench\":\"disk_sync\",\"seconds\":%.1f,\"syncs\":%zu,\"p50_us\":%.0f,\"p90_us\":%.0f,\"p99_us\":%.0f}\n",
                seconds, us.size(), percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
    std::fflush(stdout);
}

// A relay process on 127.0.0.1, stopped with SIGTERM.

asio::awaitable<void> deliver_loop(tcp::endpoint relay, Key32 relay_key, Clock::time_point end, DeliveryCount& count) {
    auto executor = co_await asio::this_coro::executor;
    const KeyPair own = random_keypair();
    KeyPair peer = random_keypair();
    RelayClient client(executor, relay, own, relay_key);
    const Bytes envelope(256, 0x42);
    for (long n = 1; Clock::now() < end; ++n) {
        // A new recipient now and then keeps within the default mailbox and sender limits, also
        // those of a mailbox whose owner never connected.
        if (n % 100 == 0) peer = random_keypair();
        auto op = client.deliver(peer.public_key, envelope);
        auto r = co_await std::move(op);
        if (r) {
            ++count.ok;
        } else {
            if (count.first_error.empty()) count.first_error = r.error().text();
            ++count.failed;
        }
    }
}

// Holds a handshaken channel open without sending anything.
asio::awaitable<void> idle_connection(tcp::endpoint relay, Key32 relay_key, std::vector<SecureChannel>& held,
                                      long& failed) {
    auto executor = co_await asio::this_coro::executor;
    const KeyPair own = random_keypair();
    auto socket = co_await connect_with_timeout(executor, relay);
    if (!socket) {
        ++failed;
        co_return;
    }
    auto channel = co_await initiator_handshake(std::move(socket).value(), own, relay_key);
    if (!channel) {
        ++failed;
        co_return;
    }
    held.push_back(std::move(channel).value());
}

// Deliveries per second from `clients` concurrent clients spread over `relays`.
DeliveryCount deliver_for(const std::vector<tcp::endpoint>& relays, const Key32& relay_key, int clients, double seconds,
                          double& elapsed) {
    asio::io_context io;
    DeliveryCount count;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i)
        asio::co_spawn(io, deliver_loop(relays[static_cast<std::size_t>(i) % relays.size()], relay_key, end, count),
                       rethrow);
    io.run();
    elapsed = seconds_since(start);
    if (count.failed) std::fprintf(stderr, "%ld deliveries failed, first: %s\n", count.failed, count.first_error.c_str());
    return count;
}

void print_deliver(const char* store, int instances, int clients, double elapsed, const DeliveryCount& count,
                   double handshakes_per_s) {
    const double per_s = count.ok / elapsed;
    std::printf("{\"bench\":\"relay_deliver\",\"store\":\"%s\",\"instances\":%d,\"clients\":%d,\"seconds\":%.2f,"
                "\"deliveries\":%ld,\"deliveries_per_s\":%.1f,\"handshakes_per_s\":%.1f,\"ratio\":%.3f}\n",
                store, instances, clients, elapsed, count.ok, per_s, handshakes_per_s, per_s / handshakes_per_s);
    std::fflush(stdout);
}

// One request over a fresh channel from `source`; true when the relay answered (any reply).
asio::awaitable<bool> request_from(const char* source, tcp::endpoint relay, KeyPair own, Key32 relay_key,
                                   Bytes request) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    std::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) co_return false;
    auto [cec] = co_await socket.async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    auto channel = co_await initiator_handshake(std::move(socket), own, relay_key);
    if (!channel) co_return false;
    const std::span<const std::uint8_t> view = request;
    auto sent = co_await channel->send_transport(view);
    if (!sent) co_return false;
    auto reply = co_await channel->recv_transport();
    co_return reply.has_value();
}

struct Attack {
    long requests = 0;
    long answered = 0;
    long connections = 0;
    long closed_at_once = 0;
};

// Fresh sender keys from `source`, as fast as the relay answers: `size`-byte envelopes to `to`,
// or to made-up recipient keys when there is none.
asio::awaitable<void> flood_loop(std::string source, tcp::endpoint relay, Key32 relay_key, std::optional<Key32> to,
                                 std::size_t size, Clock::time_point end, Attack& a) {
    const Bytes envelope(size, 0x66);
    while (Clock::now() < end) {
        const Key32 target = to ? *to : random_keypair().public_key;
        Bytes request = yol::relay::encode_relay_message(
            yol::relay::Deliver{Bytes(target.begin(), target.end()), envelope});
        ++a.requests;
        auto op = request_from(source.c_str(), relay, random_keypair(), relay_key, std::move(request));
        if (co_await std::move(op)) ++a.answered;
    }
}

// Holds a connection from `source` that never starts the handshake; connects again 100 ms after
// the relay closes it at once, or at once when the handshake time limit (or a newer connection)
// ended it.
asio::awaitable<void> slow_loop(std::string source, tcp::endpoint relay, Clock::time_point end, Attack& a) {
    auto executor = co_await asio::this_coro::executor;
    while (Clock::now() < end) {
        tcp::socket socket(executor);
        std::error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
        if (ec) co_return;
        auto [cec] = co_await socket.async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
        ++a.connections;
        if (cec) continue;
        std::uint8_t byte;
        asio::steady_timer deadline(executor, end);
        const auto t0 = Clock::now();
        deadline.async_wait([&socket](std::error_code) {
            std::error_code ignored;
            socket.close(ignored);
        });
        co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
        deadline.cancel();
        if (Clock::now() - t0 < std::chrono::milliseconds(50)) {
            // Closed at once: try again a little later, as a client that wants to hold it would.
            ++a.closed_at_once;
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }
}

struct Honest {
    std::vector<double> ms;
    long failed = 0;
    std::string first_error;
    template <class R>
    void count(const R& r) {
        if (r) return;
        if (first_error.empty()) first_error = r.error().text();
        ++failed;
    }
};

// Five rounds a second: deliver to the peer, then the peer fetches and acknowledges. The peer
// first lists the sender as the app lists its paired devices (a relay that does not know the
// request refuses it, and nothing else changes).
asio::awaitable<void> honest_loop(tcp::endpoint relay, Key32 relay_key, KeyPair own, KeyPair peer,
                                  Clock::time_point end, Honest& h) {
    auto executor = co_await asio::this_coro::executor;
    RelayClient sender(executor, relay, own, relay_key);
    RelayClient recipient(executor, relay, peer, relay_key);
    const Bytes envelope(256, 0x42);
    auto list = recipient.accept_senders({own.public_key});
    co_await std::move(list);
    while (Clock::now() < end) {
        const auto round = Clock::now();
        auto t = Clock::now();
        auto dop = sender.deliver(peer.public_key, envelope);
        auto d = co_await std::move(dop);
        h.ms.push_back(seconds_since(t) * 1000);
        h.count(d);
        t = Clock::now();
        auto fop = recipient.fetch(100);
        auto f = co_await std::move(fop);
        h.ms.push_back(seconds_since(t) * 1000);
        h.count(f);
        if (f && !f->envelopes.empty()) {
            std::vector<yol::relay::EnvelopeId> ids;
            for (const auto& e : f->envelopes) ids.push_back(e.id);
            t = Clock::now();
            auto aop = recipient.ack(ids);
            auto a = co_await std::move(aop);
            h.ms.push_back(seconds_since(t) * 1000);
            h.count(a);
        }
        asio::steady_timer next(executor, round + std::chrono::milliseconds(200));
        co_await next.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

// Runs one phase's attack until `seconds` have passed, on loopback addresses apart from the
// honest client's 127.0.0.1.
Attack run_attack(const std::string& phase, tcp::endpoint relay, Key32 relay_key, Key32 recipient, double seconds) {
    asio::io_context io;
    Attack attack;
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (phase == "slow")
        for (int i = 0; i < 1100; ++i) asio::co_spawn(io, slow_loop("127.0.0.2", relay, end, attack), rethrow);
    if (phase == "idle32")
        for (int a = 1; a <= 32; ++a)
            for (int i = 0; i < 64; ++i)
                asio::co_spawn(io, slow_loop("127.1." + std::to_string(a) + ".1", relay, end, attack), rethrow);
    if (phase == "flood")
        for (int i = 0; i < 8; ++i)
            asio::co_spawn(io, flood_loop("127.0.0.2", relay, relay_key, std::nullopt, 60'000, end, attack), rethrow);
    // 32 addresses in 32 /24s: fresh sender keys into the honest recipient's mailbox, then
    // 60,000-byte envelopes into made-up mailboxes.
    if (phase == "keyflood" || phase == "madeup")
        for (int a = 1; a <= 32; ++a)
            asio::co_spawn(io,
                           flood_loop((phase == "keyflood" ? "127.2." : "127.3.") + std::to_string(a) + ".1", relay,
                                      relay_key, phase == "keyflood" ? std::optional(recipient) : std::nullopt,
                                      phase == "keyflood" ? 256 : 60'000, end, attack),
                           rethrow);
    io.run();
    return attack;
}

std::string hex_of(const Key32& key) {
    char out[65];
    sodium_bin2hex(out, sizeof out, key.data(), key.size());
    return out;
}

// The attack of one phase in a child process (this program, `attack ...`), which prints its
// counters on its last line.
struct Attacker {
    pid_t pid = -1;
    int out = -1;
    Attack finish() {
        Attack a;
        const std::string line = read_line(out);
        std::sscanf(line.c_str(), "%ld %ld %ld %ld", &a.requests, &a.answered, &a.connections, &a.closed_at_once);
        ::close(out);
        ::waitpid(pid, nullptr, 0);
        return a;
    }
};

// YOL_ATTACK_NICE (default 10) is the attacker's nice value; 0 lets it compete as an equal.
Attacker start_attacker(const std::string& phase, unsigned short port, const std::string& relay_key_hex,
                        const Key32& recipient, double seconds) {
    const char* nice_env = std::getenv("YOL_ATTACK_NICE");
    auto [pid, out] = spawn({"/proc/self/exe", "attack", phase, std::to_string(port), relay_key_hex, hex_of(recipient),
                             std::to_string(seconds), nice_env ? nice_env : "10"},
                            "");
    return {pid, out};
}

// The child's side: `attack PHASE PORT RELAYKEYHEX RECIPIENTHEX SECONDS NICE`.
int attack_main(char** argv) {
    ::setpriority(PRIO_PROCESS, 0, std::atoi(argv[7]));
    Key32 relay_key{}, recipient{};
    if (sodium_hex2bin(relay_key.data(), 32, argv[4], 64, nullptr, nullptr, nullptr) != 0 ||
        sodium_hex2bin(recipient.data(), 32, argv[5], 64, nullptr, nullptr, nullptr) != 0)
        return 1;
    const tcp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(argv[3])));
    const Attack a = run_attack(argv[2], relay, relay_key, recipient, std::atof(argv[6]));
    std::printf("%ld %ld %ld %ld\n", a.requests, a.answered, a.connections, a.closed_at_once);
    return 0;
}

// Largest `SELECT bytes FROM totals` seen while `running`, sampled every 50 ms.
std::int64_t watch_total(const std::filesystem::path& db, const std::atomic<bool>& running) {
    sqlite3* conn = nullptr;
    std::int64_t max = 0;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_busy_timeout(conn, 1000);
    while (running) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT bytes FROM totals WHERE id = 1", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            max = std::max<std::int64_t>(max, sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sqlite3_close(conn);
    return max;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "attack") {
        if (sodium_init() < 0) return 1;
        return attack_main(argv);
    }
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
    if (sodium_init() < 0) return 1;
    // A reader that stops early (| head) must not kill us before the relay is stopped.
    ::signal(SIGPIPE, SIG_IGN);

    // Room for the idle and slow connections on both ends.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t wanted = static_cast<rlim_t>(2 * std::max(idle, 32 * 64) + 512);
    if (lim.rlim_cur < wanted) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    std::string tmpl = std::string(argc > 4 ? argv[4] : "/tmp") + "/yol-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    struct RemoveDir {
        std::filesystem::path p;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } remove_dir{dir};

    auto [kpid, kfd] = spawn({relay_binary(), "keygen", "--key", (dir / "relay.key").string()}, "/dev/null");
    const std::string key_hex = read_line(kfd);
    ::close(kfd);
    ::waitpid(kpid, nullptr, 0);
    Key32 relay_key{};
    if (key_hex.size() != 64 || sodium_hex2bin(relay_key.data(), 32, key_hex.data(), 64, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "keygen failed\n");
        return 1;
    }
    // YOL_RELAY_BENCH=abuse runs only the honest-latency phases.
    const char* only = std::getenv("YOL_RELAY_BENCH");
    const bool abuse_only = only && std::string(only) == "abuse";
    // Deliveries: SQLite, then PostgreSQL with one and two instances. The machine may be shared:
    // the handshake bound is measured right after each run, under the same load.
    if (!abuse_only) {
        auto relay = Relay::start(dir, (dir / "relay.sqlite").string(), kOpenLimits, "sqlite.log");
        if (!relay) return 1;
        double elapsed = 0;
        const auto count = deliver_for({relay->endpoint}, relay_key, clients, seconds, elapsed);
        relay->stop();
        print_deliver("sqlite", 1, clients, elapsed, count, handshake_rate(seconds));
        print_disk_sync(dir, 2.0);
    }
    if (!abuse_only) try {
        auto& cluster = yol::test::PostgresCluster::shared();
        for (int instances : {1, 2}) {
            const std::string db = cluster.new_database();
            std::vector<Relay> relays;
            std::vector<tcp::endpoint> endpoints;
            for (int i = 0; i < instances; ++i) {
                auto r = Relay::start(dir, db, kOpenLimits, "pg" + std::to_string(i) + ".log");
                if (!r) return 1;
                endpoints.push_back(r->endpoint);
                relays.push_back(*r);
            }
            double elapsed = 0;
            const auto count = deliver_for(endpoints, relay_key, clients, seconds, elapsed);
            for (auto& r : relays) r.stop();
            print_deliver("postgresql", instances, clients, elapsed, count, handshake_rate(seconds));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "postgresql: %s\n", e.what());
    }

    // Honest latency under abuse from another address, with the default limits.
    {
        const auto db = dir / "abuse.sqlite";
        auto relay = Relay::start(dir, db.string(), {"--max-total-bytes", "67108864"}, "abuse.log");
        if (!relay) return 1;
        double idle_p95 = 0;
        const char* phases_env = std::getenv("YOL_RELAY_PHASES");
        const std::string phases = phases_env ? std::string(",") + phases_env + "," : "";
        for (const std::string phase : {"idle", "slow", "idle32", "flood", "keyflood", "madeup"}) {
            if (!phases.empty() && phases.find("," + phase + ",") == std::string::npos) continue;
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(seconds, 5.0)));
            Honest honest;
            std::atomic<bool> running{true};
            std::int64_t max_stored = 0;
            std::thread watcher([&] { max_stored = watch_total(db, running); });
            const KeyPair sender = random_keypair();
            const KeyPair recipient = random_keypair();
            // The attacker is another machine: here another process, niced, so that generating
            // the attack takes no CPU the relay or the honest client would otherwise get.
            auto attacker = start_attacker(phase, relay->endpoint.port(), key_hex, recipient.public_key,
                                           std::max(seconds, 5.0));
            asio::io_context honest_io;
            asio::co_spawn(honest_io, honest_loop(relay->endpoint, relay_key, sender, recipient, end, honest), rethrow);
            honest_io.run();
            const Attack attack = attacker.finish();
            running = false;
            watcher.join();
            if (honest.failed)
                std::fprintf(stderr, "%s: %ld honest requests failed, first: %s\n", phase.c_str(), honest.failed,
                             honest.first_error.c_str());
            // A relay that went away makes every later figure meaningless: say so and why.
            if (int status = 0; ::waitpid(relay->pid, &status, WNOHANG) == relay->pid) {
                std::fprintf(stderr, "relay ended during %s (%s %d); its log:\n", phase.c_str(),
                             WIFSIGNALED(status) ? "signal" : "exit status",
                             WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
                std::ifstream log(dir / "abuse.log");
                std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
                relay->pid = -1;
                return 1;
            }
            const double p95 = percentile(honest.ms, 0.95);
            if (phase == "idle") idle_p95 = p95;
            std::printf("{\"bench\":\"relay_abuse\",\"phase\":\"%s\",\"honest_requests\":%zu,\"honest_failed\":%ld,"
                        "\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"p95_vs_idle\":%.2f,\"attacker_requests\":%ld,"
                        "\"attacker_answered\":%ld,\"attacker_connections\":%ld,\"attacker_closed_at_once\":%ld,"
                        "\"max_stored_bytes\":%lld,\"cap_bytes\":67108864}\n",
                        phase.c_str(), honest.ms.size(), honest.failed, percentile(honest.ms, 0.5), p95,
                        idle_p95 > 0 ? p95 / idle_p95 : 0.0, attack.requests, attack.answered, attack.connections,
                        attack.closed_at_once, static_cast<long long>(max_stored));
            std::fflush(stdout);
            // Let the relay's slow connections time out before the next phase.
            if (phase == "slow" || phase == "idle32") std::this_thread::sleep_for(std::chrono::seconds(11));
        }
        relay->stop();
    }

    if (abuse_only) return 0;
    // Idle connections, then one request while they stay open.
    auto started = Relay::start(dir, (dir / "idle.sqlite").string(),
                                {"--max-connections", std::to_string(idle + clients + 16), "--handshake-timeout-ms",
                                 "600000", "--busy-handshake-timeout-ms", "600000", "--request-timeout-ms", "600000",
                                 "--max-connections-per-address", std::to_string(idle + clients + 16),
                                 "--max-connections-per-prefix", std::to_string(idle + clients + 16),
                                 "--address-connection-burst", std::to_string(idle + clients + 16)},
                                "idle.log");
    if (!started) return 1;
    Relay relay_proc = *started;
    const tcp::endpoint relay = relay_proc.endpoint;
    const pid_t pid = relay_proc.pid;
    asio::io_context io;
    const long rss_before = rss_kib(pid);
    std::vector<SecureChannel> held;
    held.reserve(static_cast<std::size_t>(idle));
    long idle_failed = 0;
    for (int i = 0; i < idle; ++i) asio::co_spawn(io, idle_connection(relay, relay_key, held, idle_failed), rethrow);
    io.restart();
    io.run();
    ::usleep(200'000);  // let the relay settle its buffers
    const long rss_idle = rss_kib(pid);
    RelayClient client(io.get_executor(), relay, random_keypair(), relay_key);
    std::optional<bool> served;
    auto single = [](RelayClient& c, std::optional<bool>& out) -> asio::awaitable<void> {
        const Key32 to{};
        Bytes envelope{1, 2, 3};
        auto op = c.deliver(to, std::move(envelope));
        auto r = co_await std::move(op);
        if (!r) std::fprintf(stderr, "request while idle failed: %s\n", r.error().text().c_str());
        out = r.has_value();
    };
    const auto t1 = Clock::now();
    asio::co_spawn(io, single(client, served), rethrow);
    io.restart();
    io.run();
    const double request_ms = seconds_since(t1) * 1000.0;
    std::printf("{\"bench\":\"relay_idle_memory\",\"idle_connections\":%zu,\"idle_failed\":%ld,"
                "\"rss_before_kib\":%ld,\"rss_idle_kib\":%ld,\"kib_per_connection\":%.1f,"
                "\"served_while_idle\":%s,\"request_ms\":%.2f}\n",
                held.size(), idle_failed, rss_before, rss_idle,
                held.empty() ? 0.0 : static_cast<double>(rss_idle - rss_before) / static_cast<double>(held.size()),
                served.value_or(false) ? "true" : "false", request_ms);
    std::fflush(stdout);

    held.clear();
    relay_proc.stop();
    return served.value_or(false) ? 0 : 1;
}
