// Secure channel over loopback against the bare cipher, on one core (one thread runs both ends).
// Prints JSON lines:
//   {"bench":"channel_throughput", "body_bytes", "bodies", "rounds", "channel_mib_s", "raw_mib_s", "ratio"}
//     channel: send_fragmented + recv_fragmented of 1 MiB bodies through a real TCP connection;
//     raw: ChaCha20-Poly1305 IETF encrypt + decrypt of the same bytes in the same message sizes.
//   {"bench":"handshake_latency", "runs", "median_ms", "p95_ms"} over loopback, connect excluded.
// Usage: bench_channel_throughput [BODIES] [HANDSHAKES] [ROUNDS]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sodium.h>

#include "yol/noise/channel.hpp"

namespace {

using namespace yol;
using namespace yol::noise;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 1 << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Completion handler for co_spawn: an exception that escapes a coroutine comes out of io.run()
// instead of being lost.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

struct SocketPair {
    tcp::socket client;
    tcp::socket server;
};

SocketPair connected_pair(asio::io_context& io) {
    // Port 0 lets the system pick a free port, which local_endpoint() then tells the client.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // The kernel completes the connection into the listen queue, so this blocking connect returns
    // before accept is called and one thread can make both ends.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// Draws from libsodium's random source, so sodium_init must have run first.
KeyPair random_keypair() {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

// Turns a coroutine with a result into one without, which fits the rethrow handler's single
// parameter. out stays empty if the task throws, and it must outlive the coroutine.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    auto value = co_await std::move(task);
    out.emplace(std::move(value));
}

// ok is shared with recv_bodies: when one end fails, the other starts no further body. The
// channel, the body and ok are held by reference, so they must outlive the run.
asio::awaitable<void> send_bodies(SecureChannel& ch, const Bytes& body, int count, bool& ok) {
    const std::span<const std::uint8_t> view = body;
    for (int i = 0; i < count && ok; ++i) {
        auto r = co_await ch.send_fragmented(view);
        if (!r) {
            std::fprintf(stderr, "send: %s\n", r.error().what());
            ok = false;
        }
    }
}

// Checks the length of each body, not its contents.
asio::awaitable<void> recv_bodies(SecureChannel& ch, std::size_t expected, int count, bool& ok) {
    for (int i = 0; i < count && ok; ++i) {
        auto r = co_await ch.recv_fragmented();
        if (!r || r->size() != expected) {
            std::fprintf(stderr, "recv: %s\n", r ? "wrong size" : r.error().what());
            ok = false;
        }
    }
}

// Both handshakes on a fresh connection; the channels, or nothing on failure.
std::optional<std::pair<SecureChannel, SecureChannel>> establish(asio::io_context& io, const KeyPair& a,
                                                                 const KeyPair& b) {
    auto sockets = connected_pair(io);
    std::optional<Result<SecureChannel, PairingError>> init, resp;
    // Both ends are spawned before the run because each waits for the other's messages. b's public
    // key is all the initiator is given of b.
    asio::co_spawn(io, store(initiator_handshake(std::move(sockets.client), a, b.public_key), init), rethrow);
    asio::co_spawn(io, store(responder_handshake(std::move(sockets.server), b), resp), rethrow);
    // Clears the stopped state left by an earlier run, without which run() would return at once.
    io.restart();
    io.run();
    // Two tests for each side: an empty optional means the coroutine did not finish, and a filled
    // one may still hold a PairingError.
    if (!init || !*init || !resp || !*resp) {
        std::fprintf(stderr, "handshake failed: %s\n",
                     init && !*init ? init->error().what() : (resp && !*resp ? resp->error().what() : "?"));
        return std::nullopt;
    }
    return std::make_pair(std::move(*init).value(), std::move(*resp).value());
}

// Encrypt then decrypt the body in the channel's message sizes (header + chunk per message).
double raw_seconds(const Bytes& body, int count) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_KEYBYTES> key{};
    randombytes_buf(key.data(), key.size());
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
    // The buffers are allocated before the clock starts, so the time covers copying and cipher
    // work alone.
    Bytes message(kMaxTransportPlaintext);
    Bytes sealed(kMaxFrame);
    Bytes opened(kMaxTransportPlaintext);
    std::uint64_t n = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        for (std::size_t off = 0; off < body.size(); off += kMaxChunk) {
            // The last message carries the remainder: a body of two and a half chunks makes three
            // messages.
            const std::size_t chunk = std::min(kMaxChunk, body.size() - off);
            // The header bytes ahead of the chunk stay zero; they are there so that the cipher
            // handles the same length as in the channel.
            std::memcpy(message.data() + kFragmentHeader, body.data() + off, chunk);
            const std::size_t len = kFragmentHeader + chunk;
            // The counter fills bytes 4 to 11 of the 12-byte nonce and the first four stay zero.
            // It rises with each message across all bodies, so no nonce repeats under this key.
            std::memcpy(nonce.data() + 4, &n, 8);
            ++n;
            unsigned long long sealed_len = 0;
            unsigned long long opened_len = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, message.data(), len, nullptr, 0,
                                                      nullptr, nonce.data(), key.data());
            if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr, sealed.data(),
                                                          sealed_len, nullptr, 0, nonce.data(), key.data()) != 0) {
                std::fprintf(stderr, "raw decrypt failed\n");
                std::exit(1);
            }
        }
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and max lifts that to 1, so there is at least
    // one body, handshake and round.
    const int bodies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
    const int handshakes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium failed to initialise\n");
        return 1;
    }
    asio::io_context io;  // run by this thread only
    const KeyPair a = random_keypair();
    const KeyPair b = random_keypair();
    Bytes body(kBody);
    randombytes_buf(body.data(), body.size());

    // One pair of channels serves all the rounds, which keeps the handshake out of the throughput
    // figure.
    auto channels = establish(io, a, b);
    if (!channels) return 1;
    // Best of several interleaved rounds: the machine may be busy with other work.
    double channel_s = 1e30;
    // Larger than a real round could take, so the first round replaces it.
    double raw_s = 1e30;
    for (int round = 0; round < rounds; ++round) {
        bool ok = true;
        auto sender = send_bodies(channels->first, body, bodies, ok);
        auto receiver = recv_bodies(channels->second, body.size(), bodies, ok);
        asio::co_spawn(io, std::move(sender), rethrow);
        asio::co_spawn(io, std::move(receiver), rethrow);
        io.restart();
        // Outside run(), co_spawn only queues the coroutines, so a clock started here covers the
        // whole transfer.
        const auto start = Clock::now();
        io.run();
        channel_s = std::min(channel_s, seconds_since(start));
        if (!ok) return 1;
        raw_s = std::min(raw_s, raw_seconds(body, bodies));
    }
    // With kBody at 2^20 bytes this equals the number of bodies: 64 bodies are 64 MiB.
    const double mib = static_cast<double>(bodies) * kBody / (1 << 20);
    // The ratio is raw time over channel time: 0.1 s raw against 0.2 s through the channel prints
    // 0.50, half the bare cipher's speed.
    std::printf(
        "{\"bench\":\"channel_throughput\",\"body_bytes\":%zu,\"bodies\":%d,\"rounds\":%d,"
        "\"channel_mib_s\":%.1f,\"raw_mib_s\":%.1f,\"ratio\":%.2f}\n",
        kBody, bodies, rounds, mib / channel_s, mib / raw_s, raw_s / channel_s);

    std::vector<double> ms;
    for (int i = 0; i < handshakes; ++i) {
        // The handshakes take the sockets over, so each run needs a fresh connection.
        auto sockets = connected_pair(io);
        std::optional<Result<SecureChannel, PairingError>> init, resp;
        asio::co_spawn(io, store(initiator_handshake(std::move(sockets.client), a, b.public_key), init), rethrow);
        asio::co_spawn(io, store(responder_handshake(std::move(sockets.server), b), resp), rethrow);
        io.restart();
        const auto t0 = Clock::now();
        io.run();
        ms.push_back(seconds_since(t0) * 1000.0);
        if (!*init || !*resp) {
            std::fprintf(stderr, "handshake failed\n");
            return 1;
        }
    }
    // Sorted so that percentiles are read by index: with 200 runs the median is ms[100] and the
    // p95 is ms[190].
    std::sort(ms.begin(), ms.end());
    std::printf("{\"bench\":\"handshake_latency\",\"runs\":%d,\"median_ms\":%.3f,\"p95_ms\":%.3f}\n", handshakes,
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
    return 0;
}
