/*
 * Turns the door's lines into requests and answers and back, without touching a socket. The
 * serving side puts the line it read through parse_request and the command's result through
 * answer_json; the calling side builds its line with request_of and reads the reply with
 * answer_of. Malformed JSON gives a discarded value instead of an exception, and the object checks
 * then reject it.
 */
#include "lib/command_door_exchange.hpp"

#include <sodium.h>

namespace yol::app::door {

namespace {

bool same_token(const std::string& a, const std::string& b) {
    // sodium_memcmp takes one length for both buffers, so sizes must match first; its time does
    // not depend on where the bytes differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Request parse_request(const std::string& line, const std::optional<std::string>& token) {
    Json request = Json::parse(line, nullptr, false);
    Request out;
    if (token) {
        // Checked before the command, so even a line that is not JSON counts as Stranger when a
        // token is asked for.
        const bool carried = request.is_object() && request.contains("token") && request["token"].is_string() &&
                             same_token(request["token"].get_ref<const std::string&>(), *token);
        if (!carried) {
            out.kind = Request::Kind::Stranger;
            return out;
        }
    }
    // The kind is still NotARequest here, which serve answers with a failure text.
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) return out;
    out.kind = Request::Kind::Command;
    out.command = request["command"].get<std::string>();
    out.args = request.contains("args") ? std::move(request["args"]) : Json::object();
    return out;
}

Json answer_json(const CommandResult& r) {
    Json j = Json::object();
    j["ok"] = r.ok;
    if (r.ok) j["value"] = r.value;
    else j["error"] = r.error;
    return j;
}

Json request_of(const std::string& command, const Json& args, const std::optional<std::string>& token) {
    Json request = Json::object();
    request["command"] = command;
    request["args"] = args;
    if (token) request["token"] = *token;
    return request;
}

yol::Result<CommandResult, yol::Error> answer_of(const std::string& buffer, std::size_t n) {
    // n counts the newline too: for "{}" and its newline n is 3 and two bytes are parsed.
    const Json answer = Json::parse(buffer.substr(0, n - 1), nullptr, false);
    if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
        return yol::unexpected(yol::make_error(ErrorCode::Damaged, "handed-over command: not an answer"));
    if (!answer["ok"].get<bool>())
        return CommandResult::failure(answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "");
    return CommandResult::success(answer.contains("value") ? answer["value"] : Json(nullptr));
}

}  // namespace yol::app::door
