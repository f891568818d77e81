// The page bridge without a toolkit: it reads a request text from the page, runs the command,
// and answers with the {ok, value | error} text exactly once; requests that arrive before the
// App is ready wait in a queue. A window backend supplies how answers and scripts reach its
// page, and whether the page currently shown is the application's own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"

namespace yol::shell {

inline constexpr std::string_view kForeignPageText = "the command bridge serves only the application's own page";
inline constexpr std::string_view kMalformedRequestText = "malformed bridge request";
inline constexpr std::string_view kNoAnswerText = "command ended without an answer";

// The answer texts the injected bridge script understands.
std::string success_text(const nlohmann::ordered_json& value);
std::string failure_text(std::string_view error);

// The script that delivers event `name` with `payload` to the page's listeners.
std::string event_script(std::string_view name, const nlohmann::ordered_json& payload);

class Bridge {
public:
    // Sends one answer text to the page; called at most once per request, from any thread.
    using Reply = std::function<void(std::string answer)>;
    // Runs a command and calls `done` with its result (from any thread), or drops `done`.
    using Dispatch =
        std::function<void(std::string name, nlohmann::ordered_json args, std::function<void(app::CommandResult)> done)>;

    // `post_script` runs a script in the page (the backend hops to its UI thread itself).
    explicit Bridge(std::function<void(std::string script)> post_script) : post_script_(std::move(post_script)) {}

    // One request from the page: its text (nothing when the message was not text) and whether
    // the page that sent it is the application's own.
    void handle(std::optional<std::string_view> request, bool page_is_ours, Reply reply);
    // From now on requests run through `dispatch`; the queued ones first, in arrival order.
    void serve(Dispatch dispatch);
    // Delivers an event to the page.
    void emit(std::string_view name, const nlohmann::ordered_json& payload);

private:
    struct Pending {
        std::string name;
        nlohmann::ordered_json args;
        Reply reply;
    };
    void run(Pending request);

    std::function<void(std::string)> post_script_;
    std::mutex mutex_;
    Dispatch dispatch_;
    std::vector<Pending> queued_;
};

}  // namespace yol::shell
