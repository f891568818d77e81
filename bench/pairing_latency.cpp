// Pairing and delivery over loopback through the command layer: the time of one whole pairing
// (pairing_show_qr on one App, pairing_accept_invite on another, until both stores hold each
// other), and of a vault send until it is in the peer's inbox (1 KB and 256 KiB), directly to
// the peer's receiver and through a local yol-relay. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local_relay.hpp"
#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/message_io.hpp"

// Two Instances, a and b, run in one process, each with its own stores, runtime and shell. main
// pairs them once per round, with b accepting the invite that a has just shown, then uses a's
// public hex as the peer id for timed vault sends from b to a. The sends need the pairing to have
// happened, and the relay part has to come last because it clears the addresses b holds for a. A
// command that fails ends the run through die.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
namespace pp = yol::pairing;

// Counts events whose status is "ok"; main watches the counter of a's shell to learn that a's side
// of a pairing is done too.
class CountingShell final : public yol::app::Shell {
public:
    void show_save_dialog(yol::app::SaveDialogRequest, yol::app::DialogCallback) override {}
    void show_open_dialog(yol::app::OpenDialogRequest, yol::app::DialogCallback) override {}
    void write_clipboard(std::string, yol::app::ClipboardCallback) override {}
    // The payload is a non-const copy, so an object without a status gets a null entry here, which
    // does not equal "ok" and adds 0.
    void emit_event(std::string, Json payload) override { ok_.fetch_add(payload["status"] == "ok" ? 1 : 0); }
    int ok() const { return ok_.load(); }

private:
    // Atomic because an event can be emitted on another thread while main polls the count.
    std::atomic<int> ok_{0};
};

struct Instance {
    std::filesystem::path dir;
    yol::app::PeerState peers;
    yol::app::ChatState chats;
    yol::app::Runtime runtime{2};
    CountingShell shell;
    std::unique_ptr<yol::app::App> app;

    explicit Instance(std::filesystem::path d)
        : dir(d), peers(d / "peers.json", yol::stores::PeerStore{}), chats(d / "chat-messages.json", yol::stores::ChatStore{}) {
        app = std::make_unique<yol::app::App>(shell, peers, chats, runtime.executor());
    }
    // The App holds on to the shell, the states and the runtime's executor, so it has to go while
    // they still exist.
    ~Instance() { app.reset(); }

    // Turns the callback style of invoke into a blocking call. The callback refers to the local
    // promise, which stays valid because get() holds this frame until the result is set. A command
    // must therefore answer exactly once: with no answer this waits for ever, and a second
    // set_value would throw.
    yol::app::CommandResult run(const std::string& name, Json args) {
        std::promise<yol::app::CommandResult> p;
        auto f = p.get_future();
        app->invoke(name, std::move(args), [&p](yol::app::CommandResult r) { p.set_value(std::move(r)); });
        return f.get();
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pairing_latency: %s\n", what.c_str());
    std::exit(1);
}

#ifdef YOL_RELAY_PATH
using LocalRelay = yol::bench::LocalRelay;
#endif

// Takes its own copy to sort, so the caller's samples keep their order. There must be at least one
// sample. With an even count the median is the upper of the two middle values: 20 samples give
// index 10, the eleventh smallest.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-44s n=%-3zu median %8.3f ms  mean %8.3f ms  min %8.3f ms  max %8.3f ms\n", what, ms.size(),
                ms[ms.size() / 2], sum / ms.size(), ms.front(), ms.back());
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) die("libsodium init failed");
    ::setenv("YOL_ADVERTISE_ADDR", "127.0.0.1", 1);  // loopback only
    // Text that atoi reads as 0 becomes one round, which also keeps the sample vectors from being
    // empty.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    char tmpl[] = "/tmp/yol-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    const std::filesystem::path root = tmpl;
    {
        // The inner scope destroys both instances before remove_all deletes the directory their
        // files are in.
        Instance a(root / "a"), b(root / "b");
        std::vector<double> show_ms, accept_ms, whole_ms;
        for (int i = 0; i < rounds; ++i) {
            // Read before the invite is shown, because a's event may arrive before b's command
            // returns; comparing with this older count still notices it.
            const int before = a.shell.ok();
            auto t0 = Clock::now();
            auto card = a.run("pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}});
            if (!card.ok) die(card.error);
            show_ms.push_back(ms_since(t0));
            auto t1 = Clock::now();
            auto paired = b.run("pairing_accept_invite",
                                {{"qrText", card.value["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
            if (!paired.ok) die(paired.error);
            accept_ms.push_back(ms_since(t1));
            while (a.shell.ok() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
            // Measured from t0, so it holds the show, the accept and the wait for a's event, with
            // up to about one polling sleep on top.
            whole_ms.push_back(ms_since(t0));
        }
        std::printf("pairing over loopback (%d rounds; includes saving peers.json)\n", rounds);
        report("pairing_show_qr (identity, listener, invite, QR)", show_ms);
        report("pairing_accept_invite (connect..stored)", accept_ms);
        report("whole pairing until the responder's event", whole_ms);

        // Send until "in the peer's inbox": directly, the answer comes once A's receiver has
        // stored the vault and confirmed it; through the relay, once A's sync has taken it in.
        auto port = a.app->delivery().start_receiver();
        if (!port) die(port.error());
        const std::string a_hex = a.run("pairing_own_public_hex", Json::object()).value;
        // Builds the vault as a JSON array of numbers, the form the command takes. The cast wraps
        // at 256: index 19 gives 247, and index 20 gives 260, stored as 4.
        auto vault_of = [](std::size_t n) {
            Json v = Json::array();
            for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(i * 13));
            return v;
        };
        // The relay flag decides both which way the answer must name and whether a has to sync
        // before the clock stops.
        auto timed = [&](const Json& vault, bool relay) {
            std::vector<double> ms;
            for (int i = 0; i < rounds; ++i) {
                // Built before the clock starts and then moved, so copying the vault's JSON is not
                // part of the figure.
                Json args = {{"peerId", a_hex}, {"vaultBytes", vault}, {"filename", "v.json"}, {"note", nullptr}};
                auto t0 = Clock::now();
                auto sent = b.run("deliver_vault", std::move(args));
                if (!sent.ok) die(sent.error);
                // A send that took the other way would be reported under the wrong label, so it
                // stops the benchmark.
                if (sent.value["way"] != (relay ? "relay" : "direct")) die("went " + sent.value.dump());
                if (relay) {
                    // Each round syncs before the next send, so exactly one vault must be waiting;
                    // another count means a vault was lost or left over.
                    auto synced = a.run("inbox_sync", Json::object());
                    if (!synced.ok || synced.value["vaults"] != 1) die("sync: " + synced.error + synced.value.dump());
                }
                ms.push_back(ms_since(t0));
            }
            return ms;
        };
        const Json small = vault_of(1024), large = vault_of(256 * 1024);
        std::printf("send until in the peer's inbox over loopback (%d rounds; argument decoding included)\n", rounds);
        report("direct, 1 KB vault (confirmed)", timed(small, false));
        report("direct, 256 KiB vault (confirmed)", timed(large, false));
#ifdef YOL_RELAY_PATH
        // The relay picks a free port when it binds, so the variables below can be set only once
        // it has started. Being declared after a and b, it is stopped before they are destroyed.
        LocalRelay relay(root);
        ::setenv("YOL_RELAY_HOST", "127.0.0.1", 1);
        ::setenv("YOL_RELAY_PORT", relay.port.c_str(), 1);
        ::setenv("YOL_RELAY_STATIC_PK_HEX", relay.pk_hex.c_str(), 1);
        // A is not reachable directly any more: B knows no address for it.
        auto forget = b.peers.store.with([&](yol::stores::PeerStore& s) { s.find_peer(a_hex)->last_addrs.clear(); });
        if (!forget) die(forget.error());
        report("via local relay, 1 KB vault (send + sync)", timed(small, true));
        report("via local relay, 256 KiB vault (in pieces)", timed(large, true));
#else
        std::printf("(no yol-relay built: relay figures skipped)\n");
#endif
    }
    std::filesystem::remove_all(root);
    return 0;
}
