// Pairing over loopback through the command layer: the time of one whole pairing
// (pairing_show_qr on one App, pairing_accept_invite on another, until both stores hold
// each other), and of pairing_send_vault delivering a 1 MiB vault to a waiting responder.
// Prints figures; asserts nothing.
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
#include <sodium.h>

#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/message_io.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
namespace pp = yol::pairing;

class CountingShell final : public yol::app::Shell {
public:
    void show_save_dialog(yol::app::SaveDialogRequest, yol::app::DialogCallback) override {}
    void show_open_dialog(yol::app::OpenDialogRequest, yol::app::DialogCallback) override {}
    void write_clipboard(std::string, yol::app::ClipboardCallback) override {}
    void emit_event(std::string, Json payload) override { ok_.fetch_add(payload["status"] == "ok" ? 1 : 0); }
    int ok() const { return ok_.load(); }

private:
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
    ~Instance() { app.reset(); }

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

// Accepts connections one after another and receives one message from each.
class Sink {
public:
    Sink() : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        randombytes_buf(own_.secret_key.data(), own_.secret_key.size());
        crypto_scalarmult_base(own_.public_key.data(), own_.secret_key.data());
        asio::co_spawn(ctx_, serve(this), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~Sink() {
        ctx_.stop();
        thread_.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    const yol::KeyPair& key() const { return own_; }
    int received() const { return received_.load(); }

private:
    static asio::awaitable<void> serve(Sink* self) {
        for (;;) {
            auto accept = self->acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            auto accepted = co_await std::move(accept);
            if (std::get<0>(accepted)) co_return;
            auto handshake = yol::noise::responder_handshake(std::move(std::get<1>(accepted)), self->own_);
            auto channel = co_await std::move(handshake);
            if (!channel) continue;
            auto recv = pp::recv_message(*channel);
            auto got = co_await std::move(recv);
            if (got && std::holds_alternative<pp::VaultTransfer>(*got)) self->received_.fetch_add(1);
        }
    }

    yol::KeyPair own_;
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    char tmpl[] = "/tmp/yol-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    const std::filesystem::path root = tmpl;
    {
        Instance a(root / "a"), b(root / "b");
        std::vector<double> show_ms, accept_ms, whole_ms;
        for (int i = 0; i < rounds; ++i) {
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
            whole_ms.push_back(ms_since(t0));
        }
        std::printf("pairing over loopback (%d rounds; includes saving peers.json)\n", rounds);
        report("pairing_show_qr (identity, listener, invite, QR)", show_ms);
        report("pairing_accept_invite (connect..stored)", accept_ms);
        report("whole pairing until the responder's event", whole_ms);

        Sink sink;
        const std::string sink_hex = yol::hex_encode(sink.key().public_key);
        auto set = b.peers.store.with([&](yol::stores::PeerStore& s) {
            s.upsert_peer({sink_hex, "sink", "bench", yol::base64url_encode(sink.key().public_key), "t", "t",
                           yol::stores::Trust::Unverified, {sink.addr()}});
        });
        if (!set) die(set.error());
        auto timed_sends = [&](const Json& vault) {
            std::vector<double> ms;
            for (int i = 0; i < rounds; ++i) {
                Json args = {{"peerId", sink_hex}, {"vaultBytes", vault}, {"filename", "v.json"}};
                const int before = sink.received();
                auto t0 = Clock::now();
                auto sent = b.run("pairing_send_vault", std::move(args));
                if (!sent.ok) die(sent.error);
                while (sink.received() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
                ms.push_back(ms_since(t0));
            }
            return ms;
        };
        Json vault = Json::array();
        for (int i = 0; i < (1 << 20); ++i) vault.push_back(static_cast<std::uint8_t>(i * 13));
        std::printf("direct send over loopback (%d rounds; argument decoding included)\n", rounds);
        report("pairing_send_vault, 1-byte vault (handshake)", timed_sends(Json::array({1})));
        auto send_ms = timed_sends(vault);
        report("pairing_send_vault, 1 MiB vault", send_ms);
        const double median = [&] {
            auto v = send_ms;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        }();
        std::printf("%-44s %8.1f MiB/s (median)\n", "effective vault rate", 1000.0 / median);
    }
    std::filesystem::remove_all(root);
    return 0;
}
