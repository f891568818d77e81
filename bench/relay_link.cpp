// yol-relay links over loopback, the relay as a separate process. Prints JSON lines:
//   {"bench":"link_memory", "links", "pss_before_kib", "pss_linked_kib", "kib_per_link", "uptime"}
//     LINKS devices attach to one SQLite instance and stay; the relay's footprint is its
//     proportional set size (/proc/PID/smaps_rollup Pss: each resident page counted once).
//   {"bench":"link_idle_handshakes", "devices", "seconds", "handshakes", "reattaches",
//    "per_device_per_min", "steady_per_device_per_min", "uptime"}
//     DEVICES LinkClients held for SECONDS on an idle relay: every attach is a handshake; the
//     steady figure leaves out each device's first attach.
//   {"bench":"link_ring", "store", "instances", "rings", "p50_ms", "p95_ms", "max_ms", "uptime"}
//     from the DeliverResult in the sender's hands to the LinkInbound at the device (0 when the
//     ring came first), 200 deliveries one after another; sqlite with one instance, postgresql
//     with the device on instance 2 and the sender on instance 1.
// Usage: bench_relay_link [LINKS] [DEVICES] [SECONDS]
//   PostgreSQL runs as the `postgres` user (run this as root), from /usr/lib/postgresql/15/bin.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "relay_bench_support.hpp"
#include "support/postgres.hpp"
#include "yol/noise/channel.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/link_client.hpp"
#include "yol/relay/server/key_file.hpp"

namespace {

using namespace yol::bench;
using namespace yol::relay;
using namespace std::chrono_literals;
using yol::Key32;

std::string uptime() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The relay's proportional set size in KiB, or -1 when the file cannot be read or has no Pss line,
// as after the process has gone.
long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = -1;
    while (in >> key) {
        // The whole key is compared, so sibling fields such as Pss_Anon: do not match.
        if (key == "Pss:") {
            in >> value;
            break;
        }
        // Drops the rest of the line, so the next read starts at a key again; this also passes
        // over the address range that heads the file.
        in.ignore(1 << 16, '\n');
    }
    return value;
}

// Takes its own copy to sort, so the caller's samples keep their order; no samples gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, rounded down: with 200 samples p = 0.95 gives index 190, the
    // 191st smallest. The min keeps p = 1 inside the vector.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One raw link held open: connect, handshake, LinkAttach, the answer.
asio::awaitable<void> hold_link(tcp::endpoint relay, Key32 relay_key, std::vector<yol::noise::SecureChannel>& held,
                                std::atomic<int>& failed) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await yol::noise::connect_with_timeout(executor, relay);
    // Each step that fails adds one to `failed` and ends the coroutine; the socket closes with its
    // local owner, and nothing goes into `held`.
    if (!socket) co_return void(++failed);
    auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), random_keypair(), relay_key);
    if (!channel) co_return void(++failed);
    const auto request = encode_relay_message(LinkAttach{});
    const std::span<const std::uint8_t> view = request;
    if (!co_await channel->send_transport(view)) co_return void(++failed);
    // Waiting for the answer means the relay has handled the attach before this link counts as
    // held and before its memory is read.
    auto answer = co_await channel->recv_transport();
    if (!answer) co_return void(++failed);
    // Moving the channel out keeps the connection open after the coroutine ends. All of these
    // coroutines run on the one thread in io.run(), so the vector needs no lock.
    held.push_back(std::move(channel).value());
}

void link_memory(const std::filesystem::path& dir, const Key32& relay_key, int links) {
    std::vector<std::string> flags = kOpenLimits;
    // All links come from the same loopback address, so the total and the per-prefix limit must
    // both admit them; the extra 100 is headroom.
    for (const char* f : {"--max-connections", "--max-connections-per-prefix"}) {
        flags.push_back(f);
        flags.push_back(std::to_string(links + 100));
    }
    auto relay = Relay::start(dir, (dir / "memory.db").string(), flags, "memory.log");
    if (!relay) return;
    asio::io_context io;
    // Declared after `io`, so the sockets are destroyed before the context they belong to.
    std::vector<yol::noise::SecureChannel> held;
    std::atomic<int> failed{0};
    // A few links first, so the process's one-time allocations are in the baseline.
    for (int i = 0; i < 16; ++i) asio::co_spawn(io, hold_link(relay->endpoint, relay_key, held, failed), rethrow);
    // Returns once all 16 coroutines have finished; the held channels have no pending operation
    // and so do not keep it running.
    io.run();
    std::this_thread::sleep_for(300ms);
    const long before = pss_kib(relay->pid);
    for (int done = 16; done < links;) {
        // At most 64 handshakes are under way at once. With 5,000 links, the 4,984 left after the
        // first 16 go in 77 batches of 64 and a last one of 56.
        const int batch = std::min(64, links - done);
        for (int i = 0; i < batch; ++i) asio::co_spawn(io, hold_link(relay->endpoint, relay_key, held, failed), rethrow);
        // The previous run() ended for lack of work and left the context stopped; without
        // restart() the next run() would return at once and open no links.
        io.restart();
        io.run();
        done += batch;
    }
    std::this_thread::sleep_for(500ms);
    const long after = pss_kib(relay->pid);
    // The first 16 links are already in `before`, so they are left out of the divisor too; with
    // exactly 16 links the max avoids a division by zero.
    const double per = static_cast<double>(after - before) / static_cast<double>(std::max<int>(1, links - 16));
    std::printf("{\"bench\":\"link_memory\",\"links\":%zu,\"failed\":%d,\"pss_before_kib\":%ld,\"pss_linked_kib\":%ld,"
                "\"kib_per_link\":%.2f,\"uptime\":\"%s\"}\n",
                held.size(), failed.load(), before, after, per, uptime().c_str());
    std::fflush(stdout);
    held.clear();
    relay->stop();
}

// Devices on one thread of their own; counts attaches and rings.
struct Devices {
    // Declared first and so destroyed last: the work guard and the clients below refer to it.
    asio::io_context io;
    // Keeps io.run() from returning, and the thread from ending, at a moment when no client has an
    // operation pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Counts every change to Up since the start, not the links up now: a device that drops and
    // attaches again adds two.
    std::atomic<int> ups{0};
    std::mutex mu;
    // When each envelope's ring arrived. The callback writes it on the device thread and
    // ring_latency reads it from its own, both under `mu`.
    std::map<EnvelopeId, Clock::time_point> rung;
    std::vector<std::unique_ptr<LinkClient>> clients;
    std::thread thread;

    void add(const tcp::endpoint& relay, const KeyPair& own, const Key32& relay_key) {
        auto client = std::make_unique<LinkClient>(
            io.get_executor(), relay, own, relay_key,
            LinkCallbacks{[this](const Key32&, const EnvelopeId& id) {
                              std::lock_guard lock(mu);
                              // emplace leaves an existing entry alone, so a repeated ring for the
                              // same envelope keeps its first arrival time.
                              rung.emplace(id, Clock::now());
                          },
                          [this](LinkStatus s) {
                              if (s == LinkStatus::Up) ++ups;
                          }});
        client->start();
        clients.push_back(std::move(client));
    }
    // Both benches call this after their add() calls, so `clients` is filled before the thread
    // starts.
    void run() { thread = std::thread([this] { io.run(); }); }
    // Polls until `ups` reaches n or the limit passes. As the count never falls, true means that n
    // attaches have happened, not that n links are up at this moment.
    bool wait_up(int n, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (ups.load() < n && Clock::now() < end) std::this_thread::sleep_for(20ms);
        return ups.load() >= n;
    }
    // The thread must be joined before the members go: its callbacks use `mu`, `rung` and `ups`,
    // and destroying a joinable std::thread ends the program. The joinable() test covers a Devices
    // whose run() was never called.
    ~Devices() {
        for (auto& c : clients) c->stop();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

void idle_handshakes(const std::filesystem::path& dir, const Key32& relay_key, int devices, double seconds) {
    auto relay = Relay::start(dir, (dir / "idle.db").string(), kOpenLimits, "idle.log");
    if (!relay) return;
    {
        // The inner scope ends the devices before the relay is stopped, so they do not see it go
        // away and try to reconnect.
        Devices d;
        for (int i = 0; i < devices; ++i) d.add(relay->endpoint, random_keypair(), relay_key);
        d.run();
        d.wait_up(devices, 60s);
        // Attaches up to here count as the first ones; `more` is what is added during the timed
        // sleep, which starts after the wait.
        const int first = d.ups.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const int more = d.ups.load() - first;
        // With the first attach of each device counted, and in the steady state after it.
        const double minutes = seconds / 60.0;
        // For example, 200 devices over 150 s (2.5 minutes) with 200 first attaches and 100 more
        // give 300 / 200 / 2.5 = 0.6 here and 100 / 200 / 2.5 = 0.2 for the steady figure.
        const double per_min = (static_cast<double>(first + more) / devices) / minutes;
        const double steady = (static_cast<double>(more) / devices) / minutes;
        std::printf("{\"bench\":\"link_idle_handshakes\",\"devices\":%d,\"seconds\":%.0f,\"handshakes\":%d,"
                    "\"reattaches\":%d,\"per_device_per_min\":%.3f,\"steady_per_device_per_min\":%.3f,"
                    "\"uptime\":\"%s\"}\n",
                    devices, seconds, first + more, more, per_min, steady, uptime().c_str());
        std::fflush(stdout);
    }
    relay->stop();
}

// Delivers through `via` to a device linked to `attached`, and measures how long after the
// sender's answer the ring reaches the device. The same relay may be passed for both.
void ring_latency(const char* store, const Relay& via, const Relay& attached, const Key32& relay_key) {
    Devices d;
    const KeyPair device = random_keypair();
    d.add(attached.endpoint, device, relay_key);
    d.run();
    // Without a link no ring could arrive, and each delivery would wait out its full two seconds.
    if (!d.wait_up(1, 10s)) return void(std::fprintf(stderr, "no link for the ring bench\n"));
    asio::io_context io;
    const KeyPair sender = random_keypair();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        RelayClient client(io.get_executor(), via.endpoint, sender, relay_key);
        std::optional<EnvelopeId> id;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto got = co_await client.deliver(device.public_key, Bytes(64, 0x42));
                if (got) id = *got;
            },
            rethrow);
        io.restart();
        io.run();
        // Read as soon as the sender has its result. The ring is stamped in this same process with
        // the same clock, so the two times can be subtracted although the relay runs elsewhere.
        const auto delivered = Clock::now();
        // A delivery that failed has no id to look for and gives no sample, so "rings" can be
        // below 200.
        if (!id) continue;
        const auto end = delivered + 2s;
        for (;;) {
            {
                // The lock ends with this block, before the sleep, so the device's callback can
                // record a ring between two looks.
                std::lock_guard lock(d.mu);
                if (auto it = d.rung.find(*id); it != d.rung.end()) {
                    // The ring can overtake the sender's answer, which would give a negative time;
                    // that counts as 0. The time comes from the callback, so the polling interval
                    // below adds nothing to it.
                    ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(it->second - delivered).count()));
                    break;
                }
            }
            // A ring that has not come within two seconds is given up and leaves no sample, so it
            // shows in the count and not in the percentiles.
            if (Clock::now() > end) break;
            std::this_thread::sleep_for(100us);
        }
    }
    std::printf("{\"bench\":\"link_ring\",\"store\":\"%s\",\"instances\":%d,\"rings\":%zu,\"p50_ms\":%.2f,"
                "\"p95_ms\":%.2f,\"max_ms\":%.2f,\"uptime\":\"%s\"}\n",
                store, via.pid == attached.pid ? 1 : 2, ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), uptime().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // At least 16, the number of links link_memory opens for its baseline.
    const int links = argc > 1 ? std::max(16, std::atoi(argv[1])) : 5000;
    const int devices = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const double seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 150.0;
    if (sodium_init() < 0) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // One descriptor for each held link and 512 for everything else: 5,512 by default.
    const rlim_t wanted = static_cast<rlim_t>(links + 512);
    if (lim.rlim_cur < wanted) {
        // Only the soft limit is raised, and no further than the hard one: with a hard limit of
        // 4,096, the default run gets 4,096. This comes before any relay starts, because child
        // processes inherit the limit.
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    yol::test::TempDir dir;
    auto key = yol::relay::server::create_key_file(dir / "relay.key");
    if (!key) return std::fprintf(stderr, "%s\n", key.error().c_str()), 1;
    // Every client in this program expects this one public key from its relay, also when two
    // instances run side by side.
    const Key32 relay_key = key->public_key;

    // 200 envelopes into one mailbox its owner never opened, from one sender.
    std::vector<std::string> ring_flags = kOpenLimits;
    for (const char* f : {"--max-sender-share-percent", "--unclaimed-share-percent"}) {
        ring_flags.push_back(f);
        ring_flags.push_back("100");
    }
    {
        auto one = Relay::start(dir.path(), (dir / "ring.db").string(), ring_flags, "ring.log");
        if (one) ring_latency("sqlite", *one, *one, relay_key);
        if (one) one->stop();
    }
    {
        // Both instances open the same new database, which is what lets a delivery to one reach a
        // device linked to the other.
        const std::string db = yol::test::PostgresCluster::shared().new_database();
        auto a = Relay::start(dir.path(), db, ring_flags, "ring-a.log");
        auto b = Relay::start(dir.path(), db, ring_flags, "ring-b.log");
        if (a && b) ring_latency("postgresql", *a, *b, relay_key);
        // Each is stopped on its own, so when only one of the two came up the measurement is
        // skipped but that one is still ended.
        if (a) a->stop();
        if (b) b->stop();
    }
    link_memory(dir.path(), relay_key, links);
    idle_handshakes(dir.path(), relay_key, devices, seconds);
    return 0;
}
