/*
 * Carries a save from the dialog to the disk: save_with_dialog settles the starting folder, waits
 * for the user's answer, writes the text and then remembers the folder. The remembered folders
 * live in the preferences file under the app's data directory, with separate entries for saving
 * and opening; dialog_folder loads that file afresh on each call and remember_folder updates it.
 * The folder is recorded after the write has succeeded, so a cancelled or failed save leaves the
 * preference as it was.
 */
#include "commands/save_dialog.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lib/one_shot.hpp"
#include "lib/preferences.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/utf8_path.hpp"

namespace fs = std::filesystem;

namespace yol::app {

namespace {

fs::path prefs_file(App& app) { return preferences_path(app.data_dir()); }

}  // namespace

std::optional<std::string> default_save_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset. With USERPROFILE missing too the result is nullopt, not a
    // relative "Downloads" that would depend on the working directory.
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (!home || !*home) return std::nullopt;
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return yol::utf8_of_path(downloads);
    return yol::utf8_of_path(fs::path(home));
}

std::optional<std::string> replace_file(const fs::path& target, std::string_view bytes, bool private_file) {
    auto failed = yol::replace_file_whole(target, bytes, private_file ? yol::FileAccess::Private : yol::FileAccess::Shared);
    if (failed) return std::move(failed->os_text);
    return std::nullopt;
}

std::optional<std::string> dialog_folder(App& app, DialogFolder which, std::optional<std::string> fallback) {
    const Preferences p = load_preferences(prefs_file(app));
    const auto& kept = which == DialogFolder::Save ? p.save_folder : p.open_folder;
    // The error_code overload keeps is_directory from throwing, so a folder that cannot be
    // examined falls back like one that was deleted.
    std::error_code ec;
    if (kept && fs::is_directory(yol::path_from_utf8(*kept), ec)) return kept;
    return fallback;
}

void remember_folder(App& app, DialogFolder which, const std::string& chosen_file) {
    const std::string folder = yol::utf8_of_path(yol::path_from_utf8(chosen_file).parent_path());
    const char* key = which == DialogFolder::Save ? "save_folder" : "open_folder";
    // Best effort: a folder that cannot be remembered costs one click next time, not the save.
    (void)update_preferences(prefs_file(app), [&](Preferences& p) { (void)set_preference(p, key, folder); });
}

// `text` is a view that is read after the dialog has been answered, so the caller must keep its
// buffer alive until this coroutine ends.
asio::awaitable<Result<std::optional<std::string>, std::string>> save_with_dialog(App& app, SaveDialogRequest request,
                                                                                std::string_view text,
                                                                                bool private_synced) {
    // The folder in the request is just the fallback: a remembered one that still exists replaces
    // it.
    request.folder = dialog_folder(app, DialogFolder::Save, std::move(request.folder));
    Shell& shell = app.shell();
    // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries.
    std::function<void(DialogCallback)> show = [&shell, request](DialogCallback done) {
        shell.show_save_dialog(request, std::move(done));
    };
    auto answer = co_await await_callback<DialogAnswer>(std::move(show));
    if (!answer) co_return unexpected(std::string("save dialog channel closed: the dialog ended without an answer"));
    switch (answer->kind) {
        case DialogAnswer::Kind::Cancelled: co_return std::optional<std::string>{};
        case DialogAnswer::Kind::Invalid: co_return unexpected("invalid path: " + answer->path);
        case DialogAnswer::Kind::Chosen: break;
    }
    if (auto err = replace_file(yol::path_from_utf8(answer->path), text, private_synced)) co_return unexpected("write failed: " + *err);
    remember_folder(app, DialogFolder::Save, answer->path);
    co_return std::optional<std::string>{answer->path};
}

}  // namespace yol::app
