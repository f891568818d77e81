// yol-relay over loopback, as a separate process. Prints JSON lines:
//   {"bench":"relay_deliver", "clients", "seconds", "deliveries", "deliveries_per_s",
//    "handshakes_per_s", "ratio"}
//     deliveries: each a full connect + Noise handshake + Deliver + reply, from concurrent clients;
//     handshakes: initiator + responder handshakes of the same crypto in this one process over a
//     loopback connection, nothing else; ratio = deliveries_per_s / handshakes_per_s.
//   {"bench":"relay_idle_memory", "idle_connections", "rss_before_kib", "rss_idle_kib",
//    "kib_per_connection", "served_while_idle", "request_ms"}
//     idle: connections that finished the handshake and send nothing; one delivery is made meanwhile.
// Usage: bench_relay_throughput [SECONDS] [CLIENTS] [IDLE] [PARENT_DIR]
//   PARENT_DIR (default /tmp) holds the relay's database; every delivery is an fsync there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sodium.h>

#include "yol/noise/channel.hpp"
#include "yol/relay/client.hpp"

extern char** environ;

namespace {

using namespace yol;
using namespace yol::noise;
using yol::relay::Bytes;
using yol::relay::RelayClient;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

KeyPair random_keypair() {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Spawns argv with stdout on a pipe; returns the pid and the read end.
std::pair<pid_t, int> spawn(std::vector<std::string> args, const std::string& stderr_path) {
    int p[2];
    if (::pipe(p) != 0) return {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    if (!stderr_path.empty()) posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    return {pid, p[0]};
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            break;
        }
        in.ignore(1 << 16, '\n');
    }
    return value;
}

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

asio::awaitable<void> deliver_loop(tcp::endpoint relay, Key32 relay_key, Clock::time_point end, DeliveryCount& count) {
    auto executor = co_await asio::this_coro::executor;
    const KeyPair own = random_keypair();
    const KeyPair peer = random_keypair();
    RelayClient client(executor, relay, own, relay_key);
    const Bytes envelope(256, 0x42);
    while (Clock::now() < end) {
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
    if (sodium_init() < 0) return 1;
    // A reader that stops early (| head) must not kill us before the relay is stopped.
    ::signal(SIGPIPE, SIG_IGN);

    // Room for the idle connections on both ends.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t wanted = static_cast<rlim_t>(2 * idle + 256);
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
    const std::string relay_bin = YOL_RELAY_PATH;

    auto [kpid, kfd] = spawn({relay_bin, "keygen", "--key", (dir / "relay.key").string()}, "");
    const std::string key_hex = read_line(kfd);
    ::close(kfd);
    ::waitpid(kpid, nullptr, 0);
    Key32 relay_key{};
    if (key_hex.size() != 64 || sodium_hex2bin(relay_key.data(), 32, key_hex.data(), 64, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "keygen failed\n");
        return 1;
    }
    auto [pid, out] = spawn({relay_bin, "serve", "--key", (dir / "relay.key").string(), "--listen", "127.0.0.1:0",
                             "--db", (dir / "relay.sqlite").string(), "--max-connections",
                             std::to_string(idle + clients + 16), "--handshake-timeout-ms", "600000",
                             "--request-timeout-ms", "600000"},
                            (dir / "relay.log").string());
    const std::string line = read_line(out);
    const std::string prefix = "listening on 127.0.0.1:";
    if (pid < 0 || line.rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "relay did not start: %s\n", line.c_str());
        return 1;
    }
    const tcp::endpoint relay(asio::ip::address_v4::loopback(),
                              static_cast<unsigned short>(std::atoi(line.c_str() + prefix.size())));

    // Deliveries from concurrent clients, driven by one thread here; the relay runs its own threads.
    asio::io_context io;
    DeliveryCount count;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i) asio::co_spawn(io, deliver_loop(relay, relay_key, end, count), rethrow);
    io.run();
    const double elapsed = seconds_since(start);
    if (count.failed) std::fprintf(stderr, "%ld deliveries failed, first: %s\n", count.failed, count.first_error.c_str());
    const double deliveries_per_s = count.ok / elapsed;
    const double handshakes_per_s = handshake_rate(seconds);
    std::printf("{\"bench\":\"relay_deliver\",\"clients\":%d,\"seconds\":%.2f,\"deliveries\":%ld,"
                "\"deliveries_per_s\":%.1f,\"handshakes_per_s\":%.1f,\"ratio\":%.3f}\n",
                clients, elapsed, count.ok, deliveries_per_s, handshakes_per_s, deliveries_per_s / handshakes_per_s);
    std::fflush(stdout);

    // Idle connections, then one request while they stay open.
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
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return served.value_or(false) ? 0 : 1;
}
