// An App over fresh stores in a temporary data directory, a FakeShell and a small pool.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace yol::test {

struct AppHarness {
    TempDir dir;
    app::PeerState peers{dir / "data/peers.json", yol::stores::PeerStore{}};
    app::ChatState chats{dir / "data/chat-messages.json", yol::stores::ChatStore{}};
    app::Runtime runtime{2};
    // Destroyed before the runtime: a callback it still holds then closes its channel
    // on a live executor.
    FakeShell shell;
    std::unique_ptr<app::App> app;

    AppHarness() : app(std::make_unique<app::App>(shell, peers, chats, runtime.executor())) {}
    explicit AppHarness(app::CommandTable table)
        : app(std::make_unique<app::App>(shell, peers, chats, runtime.executor(), std::move(table))) {}

    // Starts a command; the future holds its single answer.
    std::future<app::CommandResult> start(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
        auto promise = std::make_shared<std::promise<app::CommandResult>>();
        auto future = promise->get_future();
        app->invoke(name, std::move(args), [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
        return future;
    }

    // Runs a command to its answer (fails the test after 10 s).
    app::CommandResult run(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
        auto f = start(name, std::move(args));
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "command " << name << " gave no answer";
            return app::CommandResult::failure("<no answer>");
        }
        return f.get();
    }
};

// Readable failure output for results.
inline std::string show(const app::CommandResult& r) { return r.ok ? "ok " + r.value.dump() : "error " + r.error; }

}  // namespace yol::test
