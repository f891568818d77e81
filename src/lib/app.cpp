/*
 * Ties the command table, the delivery service and the background tasks to one App. A command
 * enters through invoke, which runs dispatch on the pool; dispatch finds the body by name and
 * turns its exceptions into failure results. Background tasks enter through spawn_background,
 * which the delivery service also uses, and stay listed in the shared Background until their
 * completion handler removes them. The destructor asks those still listed to stop and waits a
 * limited time for the list to empty.
 */
#include "lib/app.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>

#include "commands/registry.hpp"
#include "lib/app_config.hpp"
#include "lib/relay_access.hpp"

namespace yol::app {

// Shared with every task's completion handler, so a task that outlives the App (the
// runtime stopped first) never touches freed memory.
struct App::Background {
    // Guards next_id and running; cv is notified after a task's entry has been erased.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> running;  // id -> stop
};

// How long the destructor waits for stopped background tasks to end.
static constexpr std::chrono::seconds kBackgroundStopWait{10};

static CommandTable all_commands() {
    CommandTable t;
    register_all_commands(t);
    return t;
}

App::App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool)
    : App(shell, peers, chats, std::move(pool), all_commands()) {}

// The service's two callbacks and the relay lookup below capture `this`, so they depend on this
// App staying at its address and alive while they can be called.
App::App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool, CommandTable table)
    : shell_(shell),
      peers_(peers),
      chats_(chats),
      pool_(std::move(pool)),
      table_(std::move(table)),
      background_(std::make_shared<Background>()),
      delivery_(std::make_unique<delivery::Service>(
          peers.path.parent_path(), peers, chats, pool_,
          [this](std::string name, nlohmann::ordered_json payload) { shell_.emit_event(std::move(name), std::move(payload)); },
          [this](asio::any_io_executor executor, asio::awaitable<void> task, std::function<void()> stop) {
              spawn_background(std::move(executor), std::move(task), std::move(stop));
          })) {
    delivery_->set_relays_to_tell([this] { return own_home_relays(*this); });
}

App::~App() {
    std::map<std::uint64_t, std::function<void()>> stops;
    {
        std::lock_guard lock(background_->m);
        // The stop functions are moved out and called after the lock is released, because a
        // completion handler needs the same mutex to remove its task. The entries themselves stay
        // in the map, so wait_background still counts these tasks.
        for (auto& [id, stop] : background_->running) stops.emplace(id, std::move(stop));
    }
    for (auto& [id, stop] : stops)
        if (stop) stop();
    stops.clear();
    wait_background(kBackgroundStopWait);
}

void App::spawn_background(asio::any_io_executor executor, asio::awaitable<void> task, std::function<void()> stop) {
    std::uint64_t id;
    {
        std::lock_guard lock(background_->m);
        id = background_->next_id++;
        // Listed before the task is spawned: a task that finished first on another thread would
        // find nothing to erase, and its entry would then remain and make wait_background run into
        // its limit.
        background_->running.emplace(id, std::move(stop));
    }
    // The exception pointer is ignored, so a task that throws counts as ended like one that
    // returns.
    asio::co_spawn(std::move(executor), std::move(task), [bg = background_, id](std::exception_ptr) {
        std::function<void()> stop;  // released outside the lock
        {
            std::lock_guard lock(bg->m);
            auto it = bg->running.find(id);
            if (it != bg->running.end()) {
                stop = std::move(it->second);
                bg->running.erase(it);
            }
        }
        bg->cv.notify_all();
    });
}

std::size_t App::background_count() const {
    std::lock_guard lock(background_->m);
    return background_->running.size();
}

// True once no task is listed, at once if none is; false when the limit passes first.
bool App::wait_background(std::chrono::milliseconds limit) const {
    std::unique_lock lock(background_->m);
    return background_->cv.wait_for(lock, limit, [&] { return background_->running.empty(); });
}

void App::set_online_hooks(OnlineHooks hooks) {
    std::lock_guard lock(online_m_);
    online_ = std::move(hooks);
}

nlohmann::ordered_json App::link_state() const {
    std::lock_guard lock(online_m_);
    // The hook runs with online_m_ held, so set_online_hooks on another thread waits for it to
    // return and cannot replace it mid-call.
    if (online_.link_state) return online_.link_state();
    // With no hook set, the answer reads as a link that is down with an empty list.
    return nlohmann::ordered_json{{"up", false}, {"links", nlohmann::ordered_json::array()}};
}

void App::home_relays_changed() {
    std::lock_guard lock(online_m_);
    if (online_.home_relays_changed) online_.home_relays_changed();
}

// The name and arguments are taken by value and `decoded` lives in this coroutine's frame, so the
// references handed to the body stay valid across its suspensions.
asio::awaitable<CommandResult> App::dispatch(std::string name, nlohmann::ordered_json args) {
    const CommandBody* body = table_.find(name);
    if (!body) co_return CommandResult::failure("Command " + name + " not found");
    Args decoded(name, std::move(args));
    try {
        // Awaited inside the try, so exceptions thrown after the body has suspended and resumed
        // are caught here too.
        co_return co_await (*body)(*this, decoded);
    } catch (const CommandError& e) {
        co_return CommandResult::failure(e.text);
    } catch (const std::exception& e) {
        co_return CommandResult::failure(std::string("internal bug: ") + e.what());
    } catch (...) {
        co_return CommandResult::failure("internal bug: command failed with an unknown exception");
    }
}

void App::invoke(std::string name, nlohmann::ordered_json args, std::function<void(CommandResult)> done) {
    asio::co_spawn(pool_, dispatch(std::move(name), std::move(args)),
                   [done = std::move(done)](std::exception_ptr ep, CommandResult result) {
                       // dispatch already converts what a body throws; this covers an exception
                       // from outside its try, such as while Args is being built.
                       if (ep) result = CommandResult::failure("internal bug: command task failed");
                       done(std::move(result));
                   });
}

}  // namespace yol::app
