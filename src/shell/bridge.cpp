#include "shell/bridge.hpp"

#include <atomic>
#include <utility>

#include "lib/wipe.hpp"
#include "shell/page_scripts.hpp"

namespace yol::shell {

namespace {

using Json = nlohmann::ordered_json;

std::string to_json_text(const Json& j, bool ascii = false) {
    // Replace rather than throw on bad UTF-8: every request must get its answer.
    return j.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// Answers one request exactly once, from any thread: the first send wins, and if nobody
// sends, destruction answers with an error instead of leaving the page waiting.
class Answer {
public:
    explicit Answer(Bridge::Reply reply) : reply_(std::move(reply)) {}
    ~Answer() { send(failure_text(kNoAnswerText)); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void send(std::string text) {
        if (sent_.exchange(true)) return;
        reply_(std::move(text));
    }

private:
    Bridge::Reply reply_;
    std::atomic<bool> sent_{false};
};

}  // namespace

std::string success_text(const Json& value) { return to_json_text(Json{{"ok", true}, {"value", value}}); }

std::string failure_text(std::string_view error) {
    return to_json_text(Json{{"ok", false}, {"error", std::string(error)}});
}

std::string event_script(std::string_view name, const Json& payload) {
    const std::string fn = std::string("window.") + kEmitFunctionName;
    return fn + " && " + fn + "(" + to_json_text(Json(std::string(name)), true) + ", " + to_json_text(payload, true) +
           ");";
}

void Bridge::handle(std::optional<std::string_view> request, bool page_is_ours, Reply reply) {
    if (!page_is_ours) return reply(failure_text(kForeignPageText));
    Json message = request ? Json::parse(*request, nullptr, false) : Json();
    if (!message.is_object() || !message["name"].is_string()) return reply(failure_text(kMalformedRequestText));
    // Moved, not copied: the arguments may carry a passphrase, wiped once the command is done.
    Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
    if (args.is_null()) args = Json::object();
    Pending pending{message["name"].get<std::string>(), std::move(args), std::move(reply)};
    app::wipe_json(message);
    {
        std::lock_guard lock(mutex_);
        if (!dispatch_) {
            queued_.push_back(std::move(pending));  // served once setup has finished
            return;
        }
    }
    run(std::move(pending));
}

void Bridge::serve(Dispatch dispatch) {
    std::vector<Pending> queued;
    {
        std::lock_guard lock(mutex_);
        dispatch_ = std::move(dispatch);
        queued.swap(queued_);
    }
    for (auto& request : queued) run(std::move(request));
}

void Bridge::run(Pending request) {
    auto answer = std::make_shared<Answer>(std::move(request.reply));
    dispatch_(std::move(request.name), std::move(request.args), [answer](app::CommandResult result) {
        answer->send(result.ok ? success_text(result.value) : failure_text(result.error));
        // The value may be a derived key; the answer text is the only copy that leaves.
        app::wipe_json(result.value);
    });
}

void Bridge::emit(std::string_view name, const Json& payload) { post_script_(event_script(name, payload)); }

}  // namespace yol::shell
