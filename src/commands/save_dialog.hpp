// The native save dialog followed by writing the file: shared by the vault file and the
// identity backup, which must know the file exists before it records anything. The dialogs
// start in the folder last chosen, when it still exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// The folder a save dialog starts in when none is remembered: ~/Downloads if it exists, else home.
std::optional<std::string> default_save_folder();

// Replaces `target` whole without ever destroying it: a temporary file beside it (0600 when
// `private_file`, else as the umask allows), written, flushed, renamed over it. On failure the
// temporary file is removed and the old file is untouched. nullopt or the OS text.
std::optional<std::string> replace_file(const std::filesystem::path& target, std::string_view bytes, bool private_file);

enum class DialogFolder { Save, Open };
// The remembered folder of that dialog if it still is a folder, else `fallback`.
std::optional<std::string> dialog_folder(App& app, DialogFolder which, std::optional<std::string> fallback);
// Remembers the folder of a file the user chose (best effort).
void remember_folder(App& app, DialogFolder which, const std::string& chosen_file);

// Shows the dialog and writes `text` to the chosen path. The path written, nullopt when the
// user cancelled, or the error text ("invalid path: …", "write failed: …", "save dialog
// channel closed: …"). `private_synced`: mode 0600.
asio::awaitable<Result<std::optional<std::string>, std::string>> save_with_dialog(App& app, SaveDialogRequest request,
                                                                                std::string_view text,
                                                                                bool private_synced);

}  // namespace yol::app
