// yol-relay: the store-and-forward mailbox server.
//   yol-relay keygen --key FILE [--host HOST] [--port PORT]
//   yol-relay show-key --key FILE [--host HOST] [--port PORT]
//   yol-relay serve --key FILE --listen ADDR:PORT --db PATH|postgresql://... [limits]
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>

#include "yol/base/console.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/process_limits.hpp"
#include "yol/base/socket_addr.hpp"
#include "yol/base/stop_request.hpp"
#include "yol/base/utf8_path.hpp"
#include "yol/relay/server/key_file.hpp"
#include "yol/relay/server/relay_server.hpp"
#include "yol/relay/server/store_open.hpp"

namespace {

using namespace yol::relay::server;

// Runs the mailbox relay from the command line: one subcommand makes a key file, one prints the
// address clients need, and one serves until asked to stop. Flags go through parse_flags as plain
// text, are checked against a table of ranges and end up in the limits and options given to the
// store and the server. In serve the order matters: the stop handler is installed first, then come
// key, store, listener and ring channel, and only then do threads run the event loop. Shutdown
// goes the other way: stop accepting, drain, stop the loop, join the threads, then release server
// and store. Errors go to stderr with exit status 1.
constexpr const char* kUsage =
    "usage:\n"
    "  yol-relay keygen --key FILE [--host HOST] [--port PORT]\n"
    "      new key file (never overwrites); the public key hex on stdout, the connection\n"
    "      string yol-relay://HOST:PORT/KEYHEX on stderr\n"
    "  yol-relay show-key --key FILE [--host HOST] [--port PORT]\n"
    "      the connection string to hand to clients [host: this machine's name; port: 7892]\n"
    "  yol-relay serve --key FILE --listen ADDR:PORT --db DB [options]\n"
    "      DB: a file path (SQLite) or postgresql://... (PostgreSQL, for several instances)\n"
    "options (defaults in brackets):\n"
    "  --threads N                     worker threads [2]\n"
    "  --max-envelope-bytes N          largest envelope accepted [1052672; never above what one reply can carry]\n"
    "  --max-mailbox-envelopes N       envelopes waiting per mailbox [1000]\n"
    "  --max-mailbox-bytes N           bytes waiting per mailbox [67108864]\n"
    "  --max-sender-share-percent N    part of a mailbox's envelopes and bytes one sender may hold [50]\n"
    "  --max-total-bytes N             bytes waiting in the whole relay [2147483648]\n"
    "  --max-stranger-share-percent N  part of a listed mailbox all unlisted senders share [10]\n"
    "  --unclaimed-share-percent N     part of the mailbox limits for an owner never seen [25]\n"
    "  --unclaimed-total-percent N     part of --max-total-bytes for all such mailboxes [25]\n"
    "  --unclaimed-lifetime-secs N     time an envelope to such a mailbox is kept [86400]\n"
    "  --max-source-bytes N            bytes waiting from one IPv4 /24 or IPv6 /48 [268435456]\n"
    "  --min-free-disk-bytes N         refuse deliveries below this much free disk (SQLite) [268435456]\n"
    "  --reserve-bytes N               disk kept aside so acks work on a full disk (SQLite) [8388608]\n"
    "  --envelope-lifetime-secs N      time an envelope is kept [604800]\n"
    "  --max-fetch N                   envelopes per fetch reply [100]\n"
    "  --max-connections N             open connections [1024]\n"
    "  --max-connections-per-address N open connections per IPv4 address or IPv6 /64 [64]\n"
    "  --max-connections-per-prefix N  open connections per IPv4 /24 or IPv6 /48 [256]\n"
    "  --address-connections-per-sec N new connections per second per address, sustained [30]\n"
    "  --address-connection-burst N    new connections per address in a burst [120]\n"
    "  --address-deliveries-per-sec N  deliveries per second per address, sustained [10]\n"
    "  --address-delivery-burst N      deliveries per address in a burst [100]\n"
    "  --address-bytes-per-sec N       delivered bytes per second per address, sustained [1048576]\n"
    "  --address-byte-burst N          delivered bytes per address in a burst [16777216]\n"
    "  --handshake-timeout-ms N        connect to handshake done [5000]\n"
    "  --busy-handshake-timeout-ms N   the same while over half of --max-connections are open [1500]\n"
    "  --request-timeout-ms N          handshake done to reply sent [30000]\n"
    "  --purge-interval-secs N         how often expired envelopes are removed [60]\n"
    "  --stats-interval-secs N         how often the counters are logged [60]\n"
    "  --drain-timeout-ms N            on a stop, time for requests in flight [10000]\n";

// The usage text spells this number out by hand, in the show-key help, so change both together.
constexpr std::uint64_t kDefaultPort = 7892;

// Also handed to RelayServer as its LogSink, so it can be called from several threads. Each line
// goes out in a single fprintf call, which keeps lines from different threads from mixing. It
// writes to stderr because scripts read stdout.
void log_line(const std::string& line) {
    std::fprintf(stderr, "yol-relay: %s\n", line.c_str());
}

// The result is the process exit status, so a caller reports and leaves in one step with "return
// fail(...)".
int fail(const std::string& text) {
    log_line(text);
    return 1;
}

using Words = std::vector<std::string>;

// "--name value" pairs after the subcommand; an unknown or repeated name is an error.
std::optional<std::map<std::string, std::string>> parse_flags(const Words& words, std::size_t first,
                                                               const std::vector<std::string_view>& known) {
    // Names sit at first, first + 2 and so on, and whatever follows a name is its value, even if
    // it looks like an option. With "--key --db x" the key becomes "--db", and the next name read
    // is "x", which is reported as unknown.
    std::map<std::string, std::string> flags;
    for (std::size_t i = first; i < words.size(); i += 2) {
        const std::string& name = words[i];
        bool ok = false;
        for (auto k : known) ok = ok || k == name;
        if (!ok || i + 1 >= words.size() || flags.count(name)) {
            // A word can be wrong in more than one way; the unknown name is reported first, then
            // the missing value, then the repetition. Refusing a repeated option means neither
            // value silently wins.
            log_line(!ok ? "unknown option " + name
                         : (i + 1 >= words.size() ? "missing value for " + name : "repeated option " + name));
            return std::nullopt;
        }
        flags.emplace(name, words[i + 1]);
    }
    return flags;
}

// Takes decimal digits and nothing else. from_chars skips no spaces and reads no sign for an
// unsigned type, so " 5", "+5" and "-5" fail; "12x" stops early and fails the end check; a value
// above the 64-bit range comes back as an error instead of wrapping.
std::optional<std::uint64_t> parse_number(const std::string& text) {
    std::uint64_t v = 0;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

// Falls back to "localhost" when the system gives no name, so keygen and show-key still have
// something to print without --host. Such a string only works for clients on the same machine.
std::string host_name() {
    std::error_code ec;  // Asio's form also sets Winsock up first on Windows
    std::string name = asio::ip::host_name(ec);
    if (ec || name.empty()) return "localhost";
    return name;
}

// yol-relay://HOST:PORT/KEYHEX from --host and --port, or their defaults.
std::optional<std::string> connection_string(const std::map<std::string, std::string>& flags,
                                             const yol::Key32& public_key) {
    // An empty --host value is kept as given and refused further down; only a missing flag brings
    // in the machine's name.
    std::string host = flags.count("--host") ? flags.at("--host") : host_name();
    std::uint64_t port = kDefaultPort;
    if (flags.count("--port")) {
        auto p = yol::parse_port(flags.at("--port"));
        // Port 0 is refused although it fits the type, because a client cannot connect to it.
        if (!p || *p == 0) {
            log_line("--port: expected a whole number from 1 to 65535");
            return std::nullopt;
        }
        port = *p;
    }
    // The host is pasted into the string unescaped, so a slash would end it early and cut off the
    // port and key, and a space or line break would split the string when it is copied.
    for (char c : host) {
        if (c <= ' ' || c == '/' || c == 0x7F) {
            log_line("--host: expected a host name or address without spaces or slashes");
            return std::nullopt;
        }
    }
    if (host.empty()) {
        log_line("--host: expected a host name or address");
        return std::nullopt;
    }
    // An IPv6 address has colons of its own, so it is bracketed to keep the port apart: "::1"
    // gives "[::1]:7892", while "[::1]" stays as it is. front() needs the check for an empty host
    // above.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "yol-relay://" + host + ":" + std::to_string(port) + "/" + yol::hex_encode(public_key);
}

// The public key hex alone on stdout (scripts read it); the connection string on stderr.
int keygen(const Words& words) {
    auto flags = parse_flags(words, 2, {"--key", "--host", "--port"});
    if (!flags || !flags->count("--key")) return fail(std::string("keygen needs --key FILE\n") + kUsage);
    // A placeholder: this first call only tests the flags and its text is thrown away. The real
    // string can be built only once the key exists.
    yol::Key32 probe{};
    if (!connection_string(*flags, probe)) return 1;  // bad --host/--port: no key file made
    auto kp = create_key_file(yol::path_from_utf8(flags->at("--key")));
    if (!kp) return fail(kp.error());
    std::printf("%s\n", yol::hex_encode(kp->public_key).c_str());
    std::fflush(stdout);
    // Dereferenced without a check because the same flags already passed with the placeholder; the
    // key adds only its hex and cannot make the call fail.
    std::fprintf(stderr, "%s\n", connection_string(*flags, kp->public_key)->c_str());
    return 0;
}

int show_key(const Words& words) {
    auto flags = parse_flags(words, 2, {"--key", "--host", "--port"});
    if (!flags || !flags->count("--key")) return fail(std::string("show-key needs --key FILE\n") + kUsage);
    auto kp = load_key_file(yol::path_from_utf8(flags->at("--key")));
    if (!kp) return fail(kp.error());
    auto text = connection_string(*flags, kp->public_key);
    // Only the public half is needed here. The secret is wiped before the result is tested, so the
    // path with a bad --host or --port clears it too. sodium_memzero is used because a compiler
    // may drop an ordinary memset on memory that is not read again.
    sodium_memzero(kp->secret_key.data(), kp->secret_key.size());
    if (!text) return 1;
    std::printf("%s\n", text->c_str());
    return 0;
}

// Returns 1 if anything fails during start-up, and 0 after a requested stop, even when the drain
// ran out of time. Locals are destroyed in reverse order, so on an early return the server goes
// before the store, and both go before the io_context declared ahead of them.
int serve(const Words& words) {
    // Must match the table of numbers below. A name missing here is refused as unknown before the
    // table is looked at; a name only here is accepted and then ignored, unless it is read by name
    // as --key, --listen and --db are.
    const std::vector<std::string_view> known = {
        "--key", "--listen", "--db", "--threads", "--max-envelope-bytes", "--max-mailbox-envelopes",
        "--max-mailbox-bytes", "--max-sender-share-percent", "--max-total-bytes", "--min-free-disk-bytes",
        "--max-stranger-share-percent", "--unclaimed-share-percent", "--unclaimed-total-percent",
        "--unclaimed-lifetime-secs", "--max-source-bytes",
        "--reserve-bytes", "--envelope-lifetime-secs", "--max-fetch", "--max-connections",
        "--max-connections-per-address", "--max-connections-per-prefix", "--address-connections-per-sec",
        "--address-connection-burst", "--address-deliveries-per-sec", "--address-delivery-burst",
        "--address-bytes-per-sec", "--address-byte-burst", "--handshake-timeout-ms", "--busy-handshake-timeout-ms",
        "--request-timeout-ms", "--purge-interval-secs", "--stats-interval-secs", "--drain-timeout-ms"};
    auto flags = parse_flags(words, 2, known);
    if (!flags) return fail(kUsage);
    for (const char* required : {"--key", "--listen", "--db"})
        if (!flags->count(required)) return fail(std::string("serve needs ") + required + "\n" + kUsage);

    // Options that are not given keep the defaults set in these types and in the locals below. The
    // bracketed values in the usage text are separate literals and have to be kept in step by
    // hand.
    MailboxLimits limits;
    ServerOptions options;
    std::uint64_t threads = 2;
    std::uint64_t purge_secs = 60;
    std::uint64_t stats_secs = 60;
    std::uint64_t reserve_bytes = SqliteMailboxStore::kDefaultReserveBytes;
    std::chrono::milliseconds drain_timeout{10'000};
    // Both bounds are inclusive. `set` runs only after the range check, and the narrowing casts in
    // the table rely on that: a percentage is 1 to 100 by the time it is cast to 32 bits.
    struct NumberFlag {
        const char* name;
        std::uint64_t min;
        std::uint64_t max;
        std::function<void(std::uint64_t)> set;
    };
    // The setters write to the locals above by reference, so the table is of use only inside this
    // function.
    const NumberFlag numbers[] = {
        {"--threads", 1, 64, [&](auto v) { threads = v; }},
        {"--max-envelope-bytes", 0, yol::relay::MAX_ENVELOPE_BYTES, [&](auto v) { options.handler.max_envelope_bytes = v; }},
        {"--max-mailbox-envelopes", 1, UINT32_MAX, [&](auto v) { limits.max_envelopes = v; }},
        {"--max-mailbox-bytes", 1, UINT64_MAX, [&](auto v) { limits.max_bytes = v; }},
        {"--max-sender-share-percent", 1, 100, [&](auto v) { limits.sender_share_percent = static_cast<std::uint32_t>(v); }},
        {"--max-total-bytes", 1, INT64_MAX, [&](auto v) { limits.max_total_bytes = v; }},
        {"--max-stranger-share-percent", 1, 100,
         [&](auto v) { limits.stranger_share_percent = static_cast<std::uint32_t>(v); }},
        {"--unclaimed-share-percent", 1, 100,
         [&](auto v) { limits.unclaimed_share_percent = static_cast<std::uint32_t>(v); }},
        {"--unclaimed-total-percent", 1, 100,
         [&](auto v) { limits.unclaimed_total_percent = static_cast<std::uint32_t>(v); }},
        {"--unclaimed-lifetime-secs", 1, 10ull * 365 * 24 * 3600,
         [&](auto v) { limits.unclaimed_lifetime = std::chrono::seconds(v); }},
        {"--max-source-bytes", 1, INT64_MAX, [&](auto v) { limits.max_source_bytes = v; }},
        {"--min-free-disk-bytes", 0, UINT64_MAX, [&](auto v) { options.min_free_disk_bytes = v; }},
        {"--reserve-bytes", 0, 1ull << 40, [&](auto v) { reserve_bytes = v; }},
        {"--envelope-lifetime-secs", 1, 10ull * 365 * 24 * 3600,
         [&](auto v) { limits.lifetime = std::chrono::seconds(v); }},
        {"--max-fetch", 1, 10000, [&](auto v) { options.handler.max_fetch = static_cast<std::uint32_t>(v); }},
        {"--max-connections", 1, 1'000'000, [&](auto v) { options.connections.max_connections = v; }},
        {"--max-connections-per-address", 1, 1'000'000, [&](auto v) { options.address.max_connections = v; }},
        {"--max-connections-per-prefix", 1, 1'000'000, [&](auto v) { options.address.max_prefix_connections = v; }},
        {"--address-connections-per-sec", 1, 1'000'000, [&](auto v) { options.address.connections_per_sec = double(v); }},
        {"--address-connection-burst", 1, 1'000'000, [&](auto v) { options.address.connection_burst = double(v); }},
        {"--address-deliveries-per-sec", 1, 1'000'000, [&](auto v) { options.address.deliveries_per_sec = double(v); }},
        {"--address-delivery-burst", 1, 1'000'000, [&](auto v) { options.address.delivery_burst = double(v); }},
        {"--address-bytes-per-sec", 1, 1ull << 40, [&](auto v) { options.address.bytes_per_sec = double(v); }},
        {"--address-byte-burst", 1, 1ull << 40, [&](auto v) { options.address.byte_burst = double(v); }},
        {"--handshake-timeout-ms", 1, 3'600'000,
         [&](auto v) { options.connections.handshake_timeout = std::chrono::milliseconds(v); }},
        {"--busy-handshake-timeout-ms", 1, 3'600'000,
         [&](auto v) { options.connections.busy_handshake_timeout = std::chrono::milliseconds(v); }},
        {"--request-timeout-ms", 1, 3'600'000, [&](auto v) { options.request_timeout = std::chrono::milliseconds(v); }},
        {"--purge-interval-secs", 1, 86'400, [&](auto v) { purge_secs = v; }},
        {"--stats-interval-secs", 1, 86'400, [&](auto v) { stats_secs = v; }},
        {"--drain-timeout-ms", 0, 3'600'000, [&](auto v) { drain_timeout = std::chrono::milliseconds(v); }},
    };
    // Walks the table, not the flags, so with several bad values the first one in table order is
    // reported. "--threads 65" parses but is above 64, and the message gives the range 1 to 64.
    for (const auto& n : numbers) {
        auto it = flags->find(n.name);
        if (it == flags->end()) continue;
        auto v = parse_number(it->second);
        if (!v || *v < n.min || *v > n.max)
            return fail(std::string(n.name) + ": expected a whole number from " + std::to_string(n.min) + " to " +
                        std::to_string(n.max));
        n.set(*v);
    }
    // The flags count seconds and the options hold milliseconds; chrono converts exactly, so 60
    // becomes 60,000 ms.
    options.purge_interval = std::chrono::seconds(purge_secs);
    options.stats_interval = std::chrono::seconds(stats_secs);

    // "1.2.3.4:PORT" or "[::1]:PORT", strictly: never what only one system's parser takes.
    auto listen = yol::parse_socket_addr(flags->at("--listen"));
    // Checked before the key and the database are opened, so a mistyped address creates no
    // database file.
    if (!listen) return fail("--listen: expected ADDR:PORT, e.g. 127.0.0.1:7892 or [::1]:7892");
    // The argument is a hint to Asio of how many threads will call run(): the pool below plus this
    // one.
    asio::io_context io(static_cast<int>(threads));
    // Before any other thread starts (the store's among them). A request that comes early waits
    // in the queue for the loop below, by which time `stopping` is set.
    std::function<void()> stopping;
    // The callback only posts, so the shutdown work runs on a thread of the loop. `stopping` is
    // captured by reference because it is still empty here; the posted handler must see the
    // function assigned later, as calling an empty std::function throws.
    yol::base::on_stop_request([&io, &stopping] { asio::post(io, [&stopping] { stopping(); }); });

    auto key = load_key_file(yol::path_from_utf8(flags->at("--key")));
    if (!key) return fail(key.error());
    const std::string& db = flags->at("--db");
    auto store = open_mailbox_store(db, limits, reserve_bytes);
    if (!store) return fail(store.error());
    // With a database URI the path stays empty, which turns the free-space check off: this
    // machine's disk says nothing about the database server's.
    if (!is_database_uri(db)) options.disk_path = yol::path_from_utf8(db);
    // Enough descriptors for the connection limit, within what the system allows.
    yol::raise_descriptor_limit(options.connections.max_connections + 64);

    // Ownership becomes shared here, because the server gets the store as well and this function
    // keeps its own reference until the end.
    std::shared_ptr<MailboxStore> shared_store = std::move(store).value();
    auto server = RelayServer::bind(io, *listen, *key, shared_store, options, log_line);
    // Wipes this function's copy of the secret whether or not the bind worked, so it has to stay
    // ahead of the error check.
    sodium_memzero(key->secret_key.data(), key->secret_key.size());
    if (!server) return fail(server.error());
    // A plain reference into the object `server` owns. The ring and stop callbacks use it, so the
    // server must outlive every handler the loop runs.
    auto& relay = *server.value();
    // Several instances on one PostgreSQL ring each other's links through it.
    auto stop_rings = listen_for_rings(io, db, *shared_store, [&relay](const RingNote& note) {
        relay.ring(note.to, note.from, note.id);
    });
    // Leaving before start() means no connection is accepted by an instance that other instances
    // could not ring.
    if (!stop_rings) return fail(stop_rings.error());
    relay.start();

    // Read back from the listener, not from the flag, so the line shows the address and port
    // really bound.
    const auto bound = relay.local_endpoint();
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(bound.port()));
    // Stdout is buffered when it is a pipe; without the flush a waiting script might not see the
    // line while the relay runs.
    std::fflush(stdout);

    // Stop accepting, let requests in flight finish within the bound, then close the store.
    stopping = [&] {
        log_line("stop requested: no new connections, finishing requests in flight");
        // Has to come before drain(), which expects a stopped server; otherwise new connections
        // could keep the count from reaching zero.
        relay.stop();
        (*stop_rings)();
        // Returns at once; the callback comes later, when the last connection ends or the bound
        // passes. The loop must keep running until then, since requests in flight are finished on
        // it.
        relay.drain(drain_timeout, [&io, &relay](bool drained) {
            if (!drained)
                log_line("drain time over: closing " + std::to_string(relay.open_connections()) + " connections");
            // Makes run() return on every thread, which lets this function go on to the joins
            // below. Handlers still queued are not run.
            io.stop();
        });
    };

    std::vector<std::thread> pool;
    // Counts from 1 because this thread runs the loop too: 2 threads means one in the pool, and 1
    // means an empty pool.
    for (std::uint64_t i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // After the joins no handler can be using `relay`, so the server may be destroyed. A
    // std::thread destroyed while still joinable would end the process.
    for (auto& t : pool) t.join();
    // Queued store work commits, then the database is closed (SQLite checkpoints its WAL).
    server.value().reset();
    // Comes after the server's release because the server was given the same store, and the store
    // closes only when its last holder lets go.
    shared_store.reset();
    return 0;
}

}  // namespace

// The file mode is set before anything can create a file, and libsodium is initialised before any
// subcommand handles keys.
int main(int argc, char** argv) {
    // Every file and directory the relay makes is its owner's alone.
    yol::keep_new_files_private();
    // Only a negative result is a failure; sodium_init returns 1 when the library was already
    // initialised.
    if (sodium_init() < 0) return fail("libsodium failed to initialise");
    // UTF-8 words on every system: key and database paths may hold any character. Output goes
    // out as bytes: scripts read the key and the port without a "\r".
    const Words words = yol::command_line_utf8(argc, argv);
    // Has to come before the first write to stdout, so that no line goes out with translated line
    // endings.
    yol::binary_stdio();
    const std::string_view command = words.size() > 1 ? words[1] : "";
    if (command == "keygen") return keygen(words);
    if (command == "show-key") return show_key(words);
    if (command == "serve") return serve(words);
    if (command == "--help" || command == "-h" || command == "help") {
        // Help that was asked for is a success and goes to stdout, where it can be piped.
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Reached when no branch above has returned. Status 2 keeps this apart from the 1 that fail()
    // gives for a subcommand that went wrong.
    std::fputs(kUsage, stderr);
    return 2;
}
