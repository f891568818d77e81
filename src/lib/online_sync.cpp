#include "lib/online_sync.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>

#include "lib/relay_access.hpp"
#include "yol/app/identity_access.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;
using Clock = SyncWake::Clock;

// How often a loop without a drain due looks at the clocks (to notice a resume) and how long an
// unresolved home relay waits before it is looked up again.
constexpr std::chrono::seconds kClockCheck{5};
constexpr std::chrono::seconds kResolveAgain{30};

std::string_view status_text(relay::LinkStatus status) {
    switch (status) {
        case relay::LinkStatus::Up: return "up";
        case relay::LinkStatus::Unsupported: return "unsupported";
        case relay::LinkStatus::Down: break;
    }
    return "down";
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> resolve_quietly(asio::any_io_executor executor,
                                                                         RelayEndpoint relay) {
    auto resolving = resolve_relay_addr(executor, relay);
    auto address = co_await std::move(resolving);
    if (!address) co_return std::nullopt;
    co_return *address;
}

// Runs `task` on the pool and waits for it on this thread (the loop's own, never a pool thread).
template <class T>
T wait_for(asio::any_io_executor executor, asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(std::move(executor), std::move(task),
                   [&done](std::exception_ptr failed, T value) { done.set_value(failed ? T{} : std::move(value)); });
    return result.get();
}

CommandResult run_command(App& app, const std::string& name) {
    std::promise<CommandResult> answer;
    auto result = answer.get_future();
    app.invoke(name, Json::object(), [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    return result.get();
}

}  // namespace

std::optional<relay::LinkRetryPolicy> links_from_env() {
    if (const char* off = std::getenv("YOL_LINKS"); off && std::string_view(off) == "0") return std::nullopt;
    relay::LinkRetryPolicy policy;
    const char* raw = std::getenv("YOL_LINK_RETRY_MS");
    if (!raw || !*raw) return policy;
    char* end = nullptr;
    const long long ms = std::strtoll(raw, &end, 10);
    if (*end == '\0' && ms > 0) policy.first = std::chrono::milliseconds(ms);
    return policy;
}

OnlineSync::OnlineSync(App& app, std::optional<HostPolls> polls, std::optional<relay::LinkRetryPolicy> links)
    : app_(app),
      polls_(polls),
      with_links_(links.has_value()),
      links_(app.executor(), RelayLinks::Callbacks{[this] { wake_.ring(); }, [this] { wake_.changed(); }},
             links.value_or(relay::LinkRetryPolicy{})) {
    app_.set_online_hooks(App::OnlineHooks{[this] { return link_state(); }, [this] { wake_.changed(); }});
    thread_ = std::thread([this] { run(); });
}

OnlineSync::~OnlineSync() {
    app_.set_online_hooks({});
    wake_.stop();
    thread_.join();
}

Json OnlineSync::link_state() const {
    Json links = Json::array();
    for (const auto& shown : links_.states())
        links.push_back(Json{{"host", shown.relay.host}, {"port", shown.relay.port}, {"state", status_text(shown.status)}});
    return Json{{"up", links_.linked()}, {"links", std::move(links)}};
}

void OnlineSync::refresh_links() {
    if (!with_links_) return;
    auto own = stored_key_pair(app_.peers());
    auto relays = configured_relays(app_);
    if (!own || !*own || !relays) {
        links_.follow(yol::KeyPair{}, {});
        unresolved_ = false;
        return;
    }
    unresolved_ = false;
    for (const auto& relay : links_.follow(**own, *relays)) {
        auto key = decode_relay_static_pk(relay.static_pk_hex);
        auto address = key ? wait_for(app_.executor(), resolve_quietly(app_.executor(), relay)) : std::nullopt;
        if (!address) {
            unresolved_ = true;
            continue;
        }
        links_.attach(**own, relay, *address, *key);
    }
    refreshed_at_ = Clock::now();
}

void OnlineSync::tell_link_state() {
    const bool up = links_.linked();
    if (told_up_ == up) return;
    told_up_ = up;
    app_.shell().emit_event(kRelayLinkEvent, Json{{"up", up}});
}

void OnlineSync::drain() {
    auto synced = run_command(app_, "inbox_sync");
    auto& shell = app_.shell();
    if (!synced.ok) {
        // Once per distinct error: an unreachable relay is not news every few seconds.
        if (synced.error != last_error_) shell.emit_event("relay-sync-error", Json{{"error", synced.error}});
        last_error_ = synced.error;
        return;
    }
    // Some home relays drained, others not: said once as well, with which ones.
    const Json& failed = synced.value["relay_errors"];
    const std::string now_error = failed.empty() ? std::string() : failed.dump();
    if (!now_error.empty() && now_error != last_error_)
        shell.emit_event("relay-sync-error", Json{{"error", failed[0]["error"]}, {"relay_errors", failed}});
    last_error_ = now_error;
    if (synced.value.value("fetched", 0) > 0) shell.emit_event("relay-sync", synced.value);
}

void OnlineSync::run() {
    using Reason = SyncWake::Reason;
    refresh_links();
    tell_link_state();
    ResumeCheck resume(Clock::now(), std::chrono::system_clock::now());
    auto interval = [this] { return links_.linked() ? polls_->linked : polls_->unlinked; };
    // A first drain at once, as the device comes online.
    Clock::time_point last_drain{};
    auto next_drain = polls_ ? Clock::now() : Clock::time_point::max();
    for (;;) {
        const auto reason = wake_.wait_until(std::min(next_drain, Clock::now() + kClockCheck));
        if (reason == Reason::Stop) return;
        // After a sleep the links are most likely dead, and mail may wait: attached again and
        // drained at once.
        const bool slept = resume.resumed(Clock::now(), std::chrono::system_clock::now());
        if (slept) links_.reattach_all();
        if (reason == Reason::Changed) {
            refresh_links();
            tell_link_state();
            // A link that went down brings the next poll nearer, one that came up puts it off.
            if (polls_) next_drain = last_drain + interval();
            if (!slept) continue;
        }
        if (reason == Reason::Timeout && !slept) {
            if (unresolved_ && Clock::now() - refreshed_at_ >= kResolveAgain) refresh_links();
            if (Clock::now() < next_drain) continue;
        }
        drain();
        last_drain = Clock::now();
        if (polls_) next_drain = last_drain + interval();
    }
}

}  // namespace yol::app
