// The owner's door for one-shot commands: while a process owns a data directory (the window,
// `yol-cli listen`), another yol-cli on that directory hands its command over through a local
// socket in it (on Windows: a loopback port and a token, named in an owner-only file there)
// and prints the owner's answer, so the owner's stores stay the only ones.
// One request a connection: a line of JSON {command, args}; one answer line {ok, value | error}
// (command_door_exchange.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"
#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

class App;

// The door's name in the data directory: the socket (0600; the directory itself is 0700), or
// on Windows the owner-only file with the door's port and token.
#ifdef _WIN32
inline constexpr std::string_view kCommandDoorName = "yol.door";
#else
inline constexpr std::string_view kCommandDoorName = "yol.sock";
#endif

// Opens the door in `dir` and serves it, one command at a time, as background work of `app`
// until the App ends (its file is removed then). The caller holds the directory's lock, so a
// door file there is one a crashed owner left, and is replaced.
yol::Result<void, yol::Error> open_command_door(App& app, const std::filesystem::path& dir);

// Runs `command` on the owner of `dir` and returns its answer. Refused when no owner keeps a
// door there; Io when the exchange broke off.
yol::Result<CommandResult, yol::Error> hand_over(const std::filesystem::path& dir, const std::string& command,
                                                 const nlohmann::ordered_json& args);

}  // namespace yol::app
