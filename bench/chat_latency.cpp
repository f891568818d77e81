// Chat latency through a local yol-relay with links: Bob is a `yol-cli listen` device whose poll
// is set to ten minutes, so only the relay's ring can bring a message in time; Ann is an App in
// this process. For each of 200 messages, one at a time: from chat_send's answer at Ann to Bob's
// "relay-sync" line (his drain stored it). Prints p50, p95 and the worst; asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "local_relay.hpp"
#include "quiet_shell.hpp"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMessages = 200;

// Ends the process, so callers can go on to use what they have just checked without an else
// branch.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "chat_latency: %s\n", what.c_str());
    std::exit(1);
}

using yol::bench::QuietShell;

// A child process whose stdout is read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        // Copied first, because args is moved into the spawn call and the failure message still
        // needs the name.
        const std::string program = args[0];
        fd_ = yol::bench::spawn_with_stdout(std::move(args), pid_);
        if (fd_ < 0) die("spawn " + program);
    }
    // Asks the child to end, then waits until it has. Leaving a scope therefore means the process
    // is gone before the next step opens the same data directory.
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(fd_);
    }
    // The next line, or "" when none came within `limit`.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // One deadline for the whole call, so output that trickles in piece by piece cannot
        // stretch the wait.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // One read may bring several lines or part of one. With "a", a newline and "b"
            // buffered, this returns "a" and keeps "b" until its own newline arrives.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative timeout as a wait
            // without end.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // End of output and a read error look the same to the caller as a timeout: an empty
            // string.
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The payload of the next event line named `name`; null when none came in time.
    Json event(const std::string& name) {
        // Lines passed over are gone for later calls too. With exceptions off, text that is not
        // JSON parses to a discarded value, which is not an object. Each line gets a fresh 30 s
        // wait.
        for (std::string l; !(l = line()).empty();)
            if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.value("event", "") == name) return j["payload"];
        return nullptr;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

std::vector<std::string> cli(const fs::path& data, std::vector<std::string> rest) {
    std::vector<std::string> args = {YOL_CLI_PATH, "--data-dir", data.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
    if (sodium_init() < 0) die("sodium");
    char templ[] = "/tmp/yol-chat-latency-XXXXXX";
    if (!::mkdtemp(templ)) die("temp dir");
    const fs::path root = templ;
    fs::create_directories(root / "relay");
    {
        // The inner scope ends the relay, the listener and the app before their directories are
        // removed.
        yol::bench::LocalRelay relay(root / "relay");
        ::setenv("YOL_RELAY_HOST", "127.0.0.1", 1);
        ::setenv("YOL_RELAY_PORT", relay.port.c_str(), 1);
        ::setenv("YOL_RELAY_STATIC_PK_HEX", relay.pk_hex.c_str(), 1);
        ::setenv("YOL_ADVERTISE_ADDR", "127.0.0.1", 1);
        ::setenv("YOL_CLI_WAIT_SECS", "30", 1);
        const fs::path ann = root / "ann", bob = root / "bob";

        // Paired through yol-cli, as people would.
        std::string qr, ann_id, bob_id;
        {
            // Stays alive until the end of this block: its first line is the card for Bob, and a
            // later one reports that the pairing is complete.
            Child shower(cli(ann, {"pairing_show_qr", R"({"name":"Ann","device":"laptop"})"}));
            const Json card = Json::parse(shower.line(), nullptr, false);
            if (!card.is_object()) die("no pairing card");
            ann_id = card["own_public_hex"];
            Json accept = {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}};
            Child accepting(cli(bob, {"pairing_accept_invite", accept.dump()}));
            if (accepting.line().empty()) die("pairing refused");
            if (shower.event("pairing://complete").value("status", "") != "ok") die("pairing did not complete");
        }
        {
            Child own(cli(bob, {"pairing_own_public_hex"}));
            // The command prints a JSON string, so parsing it takes off the quotes.
            bob_id = Json::parse(own.line());
        }

        ::setenv("YOL_LISTEN_SYNC_SECS", "600", 1);
        ::setenv("YOL_LISTEN_LINKED_SYNC_SECS", "600", 1);
        Child listener(cli(bob, {"listen"}));
        if (!listener.event("listening").is_object()) die("bob is not listening");
        // Passes over link reports until one says the link is up, or until none comes in time.
        for (Json told; (told = listener.event("relay://link")).is_object() && told["up"] != true;) {
        }

        // Declared before started, so it is destroyed after the app that was given it.
        QuietShell shell;
        auto started = yol::app::start_app(shell, ann, yol::app::Online::No);
        if (auto* error = std::get_if<yol::Error>(&started)) die(error->text);
        auto& app = *std::get<yol::app::Started>(started).app;

        std::vector<double> latencies;
        for (int i = 0; i < kMessages; ++i) {
            std::promise<yol::app::CommandResult> sent;
            app.invoke("chat_send", {{"peerId", bob_id}, {"text", "message " + std::to_string(i)}},
                       [&sent](yol::app::CommandResult r) { sent.set_value(std::move(r)); });
            // Blocks until the callback has fulfilled the promise, which it holds by reference and
            // which lives only for this pass of the loop.
            const auto result = sent.get_future().get();
            const auto answered = Clock::now();
            if (!result.ok) die("chat_send: " + result.error);
            // A sync may report no chats, so the loop waits for one that counts some. With one
            // message under way at a time, that count belongs to this message.
            int chats = 0;
            while (chats == 0) {
                const Json synced = listener.event("relay-sync");
                if (!synced.is_object()) die("no ring within 30 s (message " + std::to_string(i) + ")");
                chats = synced.value("chats", 0);
            }
            latencies.push_back(ms(Clock::now() - answered));
        }
        std::sort(latencies.begin(), latencies.end());
        // Truncates to the lower index: of 200 sorted values, 0.5 * 199 = 99.5 picks index 99 and
        // 0.95 * 199 = 189.05 picks index 189.
        auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
        std::printf("chat through the relay, chat_send answered -> stored at the receiver (ring; poll 600 s), %d messages:\n",
                    kMessages);
        std::printf("  p50 %.1f ms   p95 %.1f ms   max %.1f ms   (goal p95 <= 300 ms)\n", at(0.5), at(0.95), latencies.back());
    }
    // uptime writes to the same stdout from another process, so buffered results would otherwise
    // come out after its line when stdout is a file or pipe.
    std::fflush(stdout);
    std::system("uptime");
    fs::remove_all(root);
    return 0;
}
