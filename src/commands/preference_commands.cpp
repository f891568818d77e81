// Remembered window settings for the page (pairing name and device, …) and desktop notices
// the page asks for when something arrives while the window is in the background.
#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "lib/notice.hpp"
#include "lib/preferences.hpp"

namespace yol::app {

using Json = nlohmann::ordered_json;

// Any JSON value, null included; the command checks it.
template <>
struct ArgDecoder<Json> {
    static Json decode(const Json& v) { return v; }
};

namespace {

std::filesystem::path prefs_file(App& app) { return preferences_path(app.data_dir()); }

asio::awaitable<CommandResult> settings_get(App& app, const Args&) {
    co_return CommandResult::success(preferences_json(load_preferences(prefs_file(app))));
}

// {values: {pair_name: …, …}}: the keys given change (null forgets one), all or none.
// Answers every setting, as settings_get.
asio::awaitable<CommandResult> settings_set(App& app, const Args& args) {
    const auto values = args.required<Json>("values");
    if (!values.is_object())
        co_return CommandResult::failure("invalid args `values` for command `settings_set`: expected a map of settings");
    Preferences probe;
    for (const auto& [key, value] : values.items())
        if (auto ok = set_preference(probe, key, value); !ok) co_return CommandResult::failure(std::move(ok).error());
    auto saved = update_preferences(prefs_file(app), [&](Preferences& p) {
        for (const auto& [key, value] : values.items()) (void)set_preference(p, key, value);
    });
    if (!saved) co_return CommandResult::failure(std::move(saved).error());
    co_return CommandResult::success(preferences_json(*saved));
}

// {kind: "chat" | "vault", sender, tab?}: the host shows it only while the window is in the background.
asio::awaitable<CommandResult> notify(App& app, const Args& args) {
    const auto kind = args.required<std::string>("kind");
    const auto sender = args.required<std::string>("sender");
    const auto tab = args.optional<std::string>("tab");
    auto notice = make_notice(kind, sender, tab);
    if (!notice) co_return CommandResult::failure(std::move(notice).error());
    app.shell().notify(std::move(*notice));
    co_return CommandResult::success();
}

}  // namespace

void register_preference_commands(CommandTable& table) {
    table.add("settings_get", settings_get);
    table.add("settings_set", settings_set);
    table.add("notify", notify);
}

}  // namespace yol::app
